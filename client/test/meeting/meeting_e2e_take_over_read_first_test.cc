// A new leader that has verified no list yet reads the stored "hb" for its
// predecessor's list as it takes the lead over. A read that cannot complete
// (the host fails it, or answers past the time-out of any read) is no list
// stored: the new lead makes and boxes no key until a read completes, one
// read a wake-up, and then keys nobody that list records gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/protocol_constants.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "support/long_run_rounds.h"
#include "support/meeting_hostile_seat_fixture.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;
using testing::kWakeUp;
using testing::MeetingHostileSeatFixture;

struct UnreadFirstRead {
  const char* name;
  // How many of the take-over's reads in a row do not complete.
  int unread;
  bool past_the_time_out;
  bool legacy = false;
  friend std::ostream& operator<<(std::ostream& os, UnreadFirstRead const& row) {
    return os << row.name;
  }
};

class MeetingTakeOverFirstReadTest : public ::testing::TestWithParam<UnreadFirstRead>,
                                     public MeetingHostileSeatFixture {
 protected:
  // p3's reads of "hb" the host left unread from the naming on.
  std::atomic<std::size_t> unread_since_naming_ = 0;
  void unreadRead() {
    ++unread_since_naming_;
    if (GetParam().past_the_time_out) {
      answerPastTheTimeOut();
    } else {
      failRead();
    }
  }
};

// p3 leads once a read completes: p1, listed left, and p2, kicked, hold no
// key of p3's lead; p0 holds it; p3 read until a read completed, and its
// library logged unread exactly the reads the host left unread.
TEST_P(MeetingTakeOverFirstReadTest, ANewLeaderKeysNobodyThePredecessorsUnreadListRecordsGone) {
  ratchet = !GetParam().legacy;
  ASSERT_NO_FATAL_FAILURE(handTheLeadToANewcomerP3AsP0KicksP2AndListsP1Left(
      GetParam().unread, [this] { unreadRead(); }));
  ASSERT_TRUE(within(kKeyedWithin + GetParam().unread * kWakeUp,
                     [&] { return storedHeartbeatIsOf(3) && holds(0, encrypting(3)); }))
      << "p3 encrypts with " << encrypting(3);
  runFor(std::chrono::seconds(15), {});
  EXPECT_FALSE(holds(2, encrypting(3))) << "p3 encrypts with " << encrypting(3);
  EXPECT_FALSE(holds(1, encrypting(3))) << "p3 encrypts with " << encrypting(3);
  EXPECT_EQ(unread_since_naming_, static_cast<std::size_t>(GetParam().unread));
  EXPECT_EQ(unreadLogged(3), unreadRun(3));
}

INSTANTIATE_TEST_SUITE_P(
    FirstReads, MeetingTakeOverFirstReadTest,
    ::testing::Values(UnreadFirstRead{"FailedOnce", 1, false},
                      UnreadFirstRead{"FailedFiveTimes", 5, false},
                      UnreadFirstRead{"FailedForAMinuteThenAnswered", 30, false},
                      // Inside the five minutes past which the list is
                      // read no more (meeting_e2e_take_over_read_bound_test).
                      UnreadFirstRead{"FailedForFourMinutesThenAnswered", 120, false},
                      UnreadFirstRead{"AnsweredPastTheTimeOut", 1, true},
                      UnreadFirstRead{"AnsweredPastTheTimeOutTwice", 2, true},
                      UnreadFirstRead{"LegacyFailedOnce", 1, false, true},
                      UnreadFirstRead{"LegacyFailedForAMinuteThenAnswered", 30, false, true},
                      UnreadFirstRead{"LegacyAnsweredPastTheTimeOutTwice", 2, true, true}),
    [](auto const& info) { return std::string(info.param.name); });

class MeetingTakeOverFirstReadEndTest : public ::testing::TestWithParam<const char*>,
                                        public MeetingHostileSeatFixture {};

// While p3's reads keep failing, the lead moves back to p0, or p3's host
// leaves: p3 publishes no list, and its take-over ends.
TEST_P(MeetingTakeOverFirstReadEndTest, ATakeOverWhoseReadsNeverCompletePublishesNothing) {
  ASSERT_NO_FATAL_FAILURE(handTheLeadToANewcomerP3AsP0KicksP2AndListsP1Left(kForEver, failRead));
  std::size_t const unread = unreadLogged(3);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return unreadLogged(3) >= unread + 3; }));
  if (std::string(GetParam()) == "Leave") {
    hub[3].Adapter().Leave();
  } else {
    for (std::size_t i : {0u, 1u, 2u, 3u}) hub[i].Adapter().SetLeader(hub[0].me);
    EXPECT_TRUE(within(kKeyedWithin, [&] {
      auto const lines = logged(3, "bootstrapLeaderInitAndBroadcast");
      return std::count(lines.begin(), lines.end(), "the lead moved on during the take-over") > 0;
    }));
  }
  leaveHeartbeatReadsUnread(3, 0, {});
  runFor(std::chrono::seconds(30), {});
  auto const keys = hub[3].app.WrittenKeys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), kMeetingValueHeartbeatKey), 0);
}

INSTANTIATE_TEST_SUITE_P(FirstReads, MeetingTakeOverFirstReadEndTest,
                         ::testing::Values("TheLeadMovesOn", "Leave"),
                         [](auto const& info) { return std::string(info.param); });

class MeetingTakeOverFirstReadRoundsTest : public ::testing::Test,
                                           public MeetingHostileSeatFixture {};

// N and then 4N rounds: a follower leaves and comes back as a newcomer that
// verifies no list, and the host hands it the lead; its take-over's first
// read fails once, the next completes. Each new lead is keyed by all and
// reads the store no more often than the first; the threads, descriptors
// and live meetings come back to what the first round left, but for what
// each seat the hub adds holds (its host's threads, its meeting object).
TEST_F(MeetingTakeOverFirstReadRoundsTest, LeaderChangesWithUnreadFirstReadsLeaveNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::size_t> members{0, 1, 2};
  std::size_t leader = 0;
  Holdings first;
  std::size_t reads_first = 0;
  std::size_t threads_of_a_seat = 0;
  testing::RunNThen4NRounds(
      1,
      [&](std::size_t r) {
        auto const gone = std::find_if(members.begin(), members.end(),
                                       [&](std::size_t m) { return m != leader; });
        std::vector<std::size_t> staying;
        for (std::size_t m : members) {
          if (m != *gone) staying.push_back(m);
        }
        leave(*gone, staying);
        std::size_t const unseated = testing::ThreadCount();
        std::size_t const newcomer = hub.Rejoin(*gone).index;
        threads_of_a_seat = std::max(threads_of_a_seat, testing::ThreadCount() - unseated);
        *gone = newcomer;
        hub[newcomer].app.HoldEchoes(kMeetingValueHeartbeatKey);
        leaveHeartbeatReadsUnread(newcomer, kForEver, failRead);
        enter(newcomer, leader);
        ASSERT_TRUE(within(kKeyedWithin, [&] { return keyed({leader}, {newcomer}); }))
            << "round " << r;
        for (std::size_t m : members) {
          if (m != newcomer) hub[m].Adapter().SetLeader(hub[newcomer].me);
        }
        ASSERT_TRUE(hub.Settle());
        leaveHeartbeatReadsUnread(newcomer, 1, failRead);
        std::size_t const unread_before = unreadLogged(newcomer);
        std::size_t const reads_before = readsOfHeartbeat(newcomer);
        hub[newcomer].Adapter().SetLeader(hub[newcomer].me);
        ASSERT_TRUE(within(kKeyedWithin,
                           [&] {
                             std::uint32_t const generation = encrypting(newcomer);
                             return storedHeartbeatIsOf(newcomer) && keyed(members, members) &&
                                    std::all_of(members.begin(), members.end(), [&](std::size_t m) {
                                      return encrypting(m) == generation;
                                    });
                           }))
            << "round " << r;
        hub[newcomer].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
        leader = newcomer;
        EXPECT_EQ(unreadLogged(newcomer) - unread_before, 1u) << "round " << r;
        std::size_t const reads = readsOfHeartbeat(newcomer) - reads_before;
        if (r == 1) {
          first = holdings();
          reads_first = reads;
        }
        EXPECT_LE(reads, reads_first + 2) << "round " << r;
      },
      [&](std::size_t done) {
        std::size_t const seats_since = done - 2;
        std::size_t const threads = first.threads + seats_since * threads_of_a_seat;
        EXPECT_LE(testing::ThreadCountOnceAtMost(threads), threads);
        EXPECT_EQ(testing::OpenDescriptorCount(), first.descriptors);
        EXPECT_LE(Meeting::LiveCount(), first.meetings + seats_since);
      });
}

}  // namespace
}  // namespace jexobase
