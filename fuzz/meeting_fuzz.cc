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
// Each input gets meetings of its own, made and keyed as every other input's
// are. After each record the host carries what the meetings asked until
// nothing is left to carry and no thread of theirs has anything left to do;
// leaving them then ends their threads and frees everything they held. So
// the same input does the same work whatever the scheduling, and nothing of
// it reaches the next.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "api/bulletin_board_item.h"
#include "api/meeting_option_type.h"
#include "core/protocol_constants.h"
#include "meeting/meeting_adapter.h"
#include "support/meeting_hub.h"

namespace {

using namespace jexobase;

// Far beyond what the start or any input's work takes: work still going on
// after it is a fault of its own.
constexpr std::chrono::seconds kSettleLimit{60};

void settle(jexobase::testing::MeetingHub& hub) {
  if (hub.Settle(kSettleLimit)) return;
  std::fprintf(stderr, "meeting_fuzz: the meetings still work after %llds\n",
               static_cast<long long>(kSettleLimit.count()));
  std::abort();
}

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

// A leader (participant 0) and a follower, joined, ratchet on, both keyed
// with the first generation, with nothing left to do. Each call's work
// settles before the next call, so that none overtakes another; the
// follower has its leader, and so its key pack posted, before the leader's
// first pass.
void startKeyed(jexobase::testing::MeetingHub& hub) {
  jexobase::testing::HubParticipant& leader = hub[0];
  jexobase::testing::HubParticipant& follower = hub[1];
  const std::vector<std::function<void()>> steps = {
      [&] { leader.Adapter().Join(leader.me); },
      [&] { follower.Adapter().Join(follower.me); },
      [&] { leader.Adapter().SetOption(MeetingOptionType_RATCHET, true); },
      [&] { follower.Adapter().SetOption(MeetingOptionType_RATCHET, true); },
      [&] { follower.Adapter().SetLeader(leader.me); },
      [&] { leader.Adapter().SetLeader(leader.me); },
  };
  for (const auto& step : steps) {
    step();
    settle(hub);
  }
  if (!leader.Adapter().GetMeetingKey(256).is_result() ||
      !follower.Adapter().GetMeetingKey(256).is_result()) {
    std::fprintf(stderr, "meeting_fuzz: the meetings settled unkeyed\n");
    std::abort();
  }
}

constexpr size_t kMaxRecords = 32;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  jexobase::testing::MeetingHub meeting(2);
  meeting.clock.Freeze();
  startKeyed(meeting);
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
    settle(meeting);
  }
  return 0;
}
