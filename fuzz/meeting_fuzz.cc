// Whatever the host hands a joined meeting: bulletin-board posts of any
// category from the leader, a follower or a stranger, meeting-value changes
// and deletions under any key, and items-ready calls, into the IMeeting of
// the leader and of the follower of a two-participant meeting hub. The input
// is a run of records:
//
//   byte 0    bits 0-1 the call (post, value changed, value deleted, items
//             ready), bit 2 the recipient (leader, follower), bits 3-7 the
//             sender of a post (modulo 3: leader, follower, stranger)
//   byte 1    with bit 7 set, a known category or key (the low bits pick it);
//             else the length of the name that follows
//   2 bytes   big-endian payload length, then the payload (version byte
//             included), cut at the end of the input
//
// The meetings are made once per process, as their set-up costs a join and a
// first rekey pass; each run then beats the host a fixed number of times,
// without pausing, so that the same input does the same work on the host's
// thread whatever the scheduling. Their workers may still be busy with the
// last deliveries when the run returns: what they find then shows in the
// next run. What the fixtures record for tests (log lines, key-server
// requests) is bounded, as no run reads it and a campaign's runs would
// otherwise keep all of it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/bulletin_board_item.h"
#include "core/protocol_constants.h"
#include "meeting/meeting_adapter.h"
#include "support/meeting_hub.h"

namespace {

using namespace jexobase;

const std::vector<std::string>& knownNames() {
  static const std::vector<std::string> names = {
      kBulletinBoardCategoryMeetingSeed,
      kBulletinBoardCategoryParticipantKeyPack,
      kBulletinBoardCategoryMeetingLockRequest,
      kBulletinBoardCategoryMeetingLockRejection,
      kBulletinBoardCategoryMeetingRejection,
      kBulletinBoardCategoryIdentitySharingToken,
      kMeetingValueHeartbeatKey,
      kMeetingValueFeatureFlags,
      kMeetingValueLatestGenerationKey,
      kMeetingValueLiteMeetingLock,
      kMeetingValueLinkKeyPrefix + "0",
      kMeetingValueLinkKeyPrefix + "1",
      kMeetingValuePKPKeyPrefix + "00",
      kMeetingValueMKChallenge + "00",
  };
  return names;
}

class Records {
 public:
  Records(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool done() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::vector<uint8_t> bytes(size_t n) {
    const size_t take = n < size_ - at_ ? n : size_ - at_;
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + take);
    at_ += take;
    return out;
  }
  std::string name() {
    const uint8_t head = byte();
    if (head & 0x80) return knownNames()[(head & 0x7f) % knownNames().size()];
    const auto raw = bytes(head);
    return std::string(raw.begin(), raw.end());
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// What each fixture keeps of its records.
constexpr std::size_t kKept = 64;

// A leader (participant 0) and a follower, joined, ratchet on, both keyed
// with the first generation.
jexobase::testing::MeetingHub& hub() {
  static jexobase::testing::MeetingHub* const made = [] {
    auto* h = new jexobase::testing::MeetingHub(2);
    h->JoinAll();
    h->SetRatchetAll(true);
    h->SetLeaderAll(0);
    if (!h->PumpUntil(
            [&] {
              return h->operator[](0).Adapter().GetMeetingKey(256).is_result() &&
                     h->operator[](1).Adapter().GetMeetingKey(256).is_result();
            },
            std::chrono::seconds(60))) {
      std::abort();
    }
    for (std::size_t i = 0; i < h->size(); ++i) h->operator[](i).user.logger.KeepLatest(kKept);
    h->server.KeepLatestRequests(kKept);
    // Leaves both meetings and ends their threads before the process's
    // statics go.
    std::atexit([] { delete made; });
    return h;
  }();
  return *made;
}

constexpr size_t kMaxRecords = 32;
// Enough for a delivery, the tasks it queues and what they post in turn.
constexpr int kBeats = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& meeting = hub();
  const MeetingParticipant stranger(MeetingUserID({0x7f, 0x7f}), 999, "hw-stranger",
                                    ParticipantProfile{"stranger", 0});
  Records records(data, size);
  for (size_t n = 0; n < kMaxRecords && !records.done(); ++n) {
    const uint8_t head = records.byte();
    const std::string name = records.name();
    const size_t high = records.byte();
    const size_t length = high << 8 | records.byte();
    const std::vector<uint8_t> payload = records.bytes(length);
    MeetingAdapter& to = meeting[(head >> 2) & 1].Adapter();
    const size_t sender = (head >> 3) % 3;
    switch (head & 3) {
      case 0:
        to.OnBulletinBoardPost(
            BulletinBoardItem(sender < 2 ? meeting[sender].me : stranger, name, payload));
        break;
      case 1:
        to.OnMeetingValueChanged(name, payload);
        break;
      case 2:
        to.OnMeetingValueDeleted(name);
        break;
      default:
        to.OnBulletinBoardItemsReady(name);
        break;
    }
  }
  for (int beat = 0; beat < kBeats; ++beat) meeting.Heartbeat();
  return 0;
}
