// A take-over reads its predecessor's list from the store: "hb", the links
// it names, and, for a successor that verified a list already, the stored
// list newer than that one. While the host fails those reads the new lead
// makes no key, as the list may record departures; it reads again once a
// wake-up for as long as a late list the host fails to read holds the
// lead's keys. Past that the store is taken as one whose list is gone, and
// the lead keys from the list it holds: a host failing the read for ever
// cannot keep the new leader keyless.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/protocol_constants.h"
#include "meeting/lpl.h"
#include "meeting/meeting_adapter.h"
#include "support/meeting_hostile_seat_fixture.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;
using testing::kWakeUp;
using testing::MeetingHostileSeatFixture;

// How long the host may fail a lead's reads of its predecessor's lists
// before they are read no more, from the first failed read.
constexpr std::chrono::seconds kUnreadListsReadFor{300};

class TakeOverReadBoundFixture : public MeetingHostileSeatFixture {
 public:
  // A read the host fails, counted, the time of the first kept.
  void failCounted() {
    if (failed_reads++ == 0) first_failed_at = hub.clock.MonotonicTime();
    failRead();
  }
  std::string newestLinkKey() {
    return lpl::Runner::linkKey(storedHeartbeat().data().tail().hash_text());
  }

  // p3, a newcomer that verified no list of p0's, takes the lead over (p0's
  // stored list kicks p2 and lists p1 left), its host failing p3's reads of
  // "hb" `failed` times. From the take-over on the host passes the changes
  // of "hb" on, the lists it held back among them: only its reads fail.
  void newcomersHeartbeatRead(int failed) {
    ASSERT_NO_FATAL_FAILURE(handTheLeadToANewcomerP3AsP0KicksP2AndListsP1Left(failed, [this] {
      hub[3].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
      failCounted();
    }));
  }
  // As newcomersHeartbeatRead, but the read of "hb" is answered and those
  // of the stored list's newest link fail.
  void newcomersLinkRead(int failed) {
    ASSERT_NO_FATAL_FAILURE(handTheLeadToANewcomerP3AsP0KicksP2AndListsP1Left(1, [this, failed] {
      leaveReadsOfUnread(3, newestLinkKey(), failed, [this] { failCounted(); });
    }));
  }
  // p1, which verified p0's list, takes the lead over, and p0 stores a
  // list of its lead that kicks p2 as p1 reads the store for it: p1's host
  // fails p1's reads of "hb" `failed` times.
  void successorsHeartbeatRead(int failed) {
    ASSERT_NO_FATAL_FAILURE(handTheLeadToP1AsP0KicksP2(
        [](std::int64_t named) { return named; },
        [this, failed] {
          leaveHeartbeatReadsUnread(1, failed < 0 ? failed : failed - 1, [this] { failCounted(); });
          failCounted();
        }));
  }
  // As successorsHeartbeatRead, but the read of "hb" is answered and those
  // of the newest link of p0's stored list fail.
  void successorsLinkRead(int failed) {
    ASSERT_NO_FATAL_FAILURE(handTheLeadToP1AsP0KicksP2(
        [](std::int64_t named) { return named; },
        [this, failed] {
          leaveReadsOfUnread(1, newestLinkKey(), failed, [this] { failCounted(); });
        }));
  }

  std::atomic<int> failed_reads{0};
  std::atomic<std::int64_t> first_failed_at{0};
};

struct TakeOverPath {
  const char* name;
  void (TakeOverReadBoundFixture::*hand_over)(int failed);
  // The new leader, and those its predecessor's stored list records gone.
  std::size_t leader;
  std::vector<std::size_t> gone;
  bool legacy = false;
};

struct FailedReads {
  const char* name;
  int failed;
};

struct UnreadTakeOverRead {
  TakeOverPath path;
  FailedReads reads;
  friend std::ostream& operator<<(std::ostream& os, UnreadTakeOverRead const& row) {
    return os << row.path.name << row.reads.name;
  }
};

class MeetingTakeOverReadBoundTest : public ::testing::TestWithParam<UnreadTakeOverRead>,
                                     public TakeOverReadBoundFixture {};

// The new leader publishes no list while its reads fail, within the bound.
// Once a read completes it keys p0 and nobody the stored list records gone;
// failing for ever, it keys p0 once the bound is past, from the list it
// holds (the gone may then be keyed, as when a seat deletes the list).
TEST_P(MeetingTakeOverReadBoundTest, ANewLeaderKeysOnceItsReadCompletesOrTheBoundIsPast) {
  TakeOverPath const& path = GetParam().path;
  int const failed = GetParam().reads.failed;
  bool const for_ever = failed == kForEver;
  std::size_t const leader = path.leader;
  ratchet = !path.legacy;
  ASSERT_NO_FATAL_FAILURE((this->*path.hand_over)(failed));
  bool published_early = false;
  auto const watch = [&] {
    bool const held =
        failed_reads > 0 && hub.clock.MonotonicTime() - first_failed_at <
                                std::chrono::nanoseconds(kUnreadListsReadFor - kWakeUp).count();
    bool const failing = for_ever || failed_reads < failed;
    if (held && failing && storedHeartbeatIsOf(leader)) published_early = true;
  };
  std::chrono::seconds const unread = for_ever ? kUnreadListsReadFor : failed * kWakeUp;
  ASSERT_TRUE(within(
      kKeyedWithin + unread,
      [&] { return storedHeartbeatIsOf(leader) && holds(0, encrypting(leader)); }, watch))
      << "p" << leader << " encrypts with " << encrypting(leader) << " after " << failed_reads
      << " failed reads";
  EXPECT_FALSE(published_early) << "p" << leader << " published while its reads failed";
  if (for_ever) return;
  runFor(std::chrono::seconds(15), {});
  for (std::size_t gone : path.gone) {
    EXPECT_FALSE(holds(gone, encrypting(leader)))
        << "p" << gone << " holds p" << leader << "'s " << encrypting(leader);
  }
  EXPECT_EQ(failed_reads, failed);
}

std::vector<UnreadTakeOverRead> unreadTakeOverReads() {
  std::vector<TakeOverPath> const paths{
      {"ANewcomersHeartbeatRead", &TakeOverReadBoundFixture::newcomersHeartbeatRead, 3, {1, 2}},
      {"ANewcomersLinkRead", &TakeOverReadBoundFixture::newcomersLinkRead, 3, {1, 2}},
      {"ASuccessorsHeartbeatRead", &TakeOverReadBoundFixture::successorsHeartbeatRead, 1, {2}},
      {"ASuccessorsLinkRead", &TakeOverReadBoundFixture::successorsLinkRead, 1, {2}}};
  FailedReads const once{"FailedOnce", 1};
  FailedReads const for_ever{"FailedForEver", MeetingHostileSeatFixture::kForEver};
  // Once; past the reads an absent value is given; for a minute, one read
  // a wake-up; for ever, past the bound.
  std::vector<FailedReads> const reads{
      once, {"FailedPastTheRetries", 6}, {"FailedForAMinute", 30}, for_ever};
  std::vector<UnreadTakeOverRead> rows;
  for (TakeOverPath const& path : paths) {
    for (FailedReads const& read : reads) rows.push_back({path, read});
  }
  for (TakeOverPath legacy : {paths[0], paths[2]}) {
    legacy.name =
        legacy.leader == 3 ? "LegacyANewcomersHeartbeatRead" : "LegacyASuccessorsHeartbeatRead";
    legacy.legacy = true;
    for (FailedReads const& read : {once, for_ever}) rows.push_back({legacy, read});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(TakeOvers, MeetingTakeOverReadBoundTest,
                         ::testing::ValuesIn(unreadTakeOverReads()), [](auto const& info) {
                           return std::string(info.param.path.name) + info.param.reads.name;
                         });

}  // namespace
}  // namespace jexobase
