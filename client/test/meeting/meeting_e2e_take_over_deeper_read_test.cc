// A new leader that has verified no list yet reads its predecessor's list as
// it takes the lead over, and the chain links that list names. A link read
// the host fails, or answers past the time-out, leaves the list unread, as a
// failed read of "hb" does: the new lead makes no key until the reads
// complete, and then keys nobody that list records gone. A link the store
// no longer holds ends the read: the new lead keys from its own list.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

#include "meeting/lpl.h"
#include "meeting/meeting_adapter.h"
#include "support/meeting_hostile_seat_fixture.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;
using testing::kWakeUp;
using testing::MeetingHostileSeatFixture;

struct UnreadLink {
  const char* name;
  // How many of the take-over's reads of the list's newest link fail.
  int failed;
  // Whether each is answered past the time-out rather than failed.
  bool past_the_time_out;
  friend std::ostream& operator<<(std::ostream& os, UnreadLink const& row) {
    return os << row.name;
  }
};

// The hostile seats, with the key of the newest link of the list the store
// holds.
class NewestLinkFixture : public MeetingHostileSeatFixture {
 protected:
  std::string newestLinkKey() {
    return lpl::Runner::linkKey(storedHeartbeat().data().tail().hash_text());
  }
};

class MeetingTakeOverDeeperReadTest : public ::testing::TestWithParam<UnreadLink>,
                                      public NewestLinkFixture {
 protected:
  // p3's next `count` reads of `key` fail.
  void failReadsOf(std::string const& key, int count) {
    leaveReadsOfUnread(3, key, count, [this] {
      if (GetParam().past_the_time_out) {
        answerPastTheTimeOut();
      } else {
        failRead();
      }
    });
  }
  // How long p3's take-over may take to key once its reads fail.
  std::chrono::seconds keyedWithin() {
    return kKeyedWithin +
           GetParam().failed *
               (kWakeUp + std::chrono::seconds(GetParam().past_the_time_out ? 21 : 0));
  }
};

class MeetingTakeOverDeletedLinkTest : public ::testing::Test, public NewestLinkFixture {};

// p3's take-over reads the stored list of p0's, and its host fails p3's
// reads of that list's newest link until it answers: p1, listed left, and
// p2, kicked, hold no key of p3's lead; p0 holds it.
TEST_P(MeetingTakeOverDeeperReadTest, ANewLeaderKeysNobodyThePredecessorsUnreadLinkRecordsGone) {
  ASSERT_NO_FATAL_FAILURE(handTheLeadToANewcomerP3AsP0KicksP2AndListsP1Left(
      1, [this] { failReadsOf(newestLinkKey(), GetParam().failed); }));
  ASSERT_TRUE(
      within(keyedWithin(), [&] { return storedHeartbeatIsOf(3) && holds(0, encrypting(3)); }))
      << "p3 encrypts with " << encrypting(3);
  runFor(std::chrono::seconds(15), {});
  EXPECT_FALSE(holds(2, encrypting(3))) << "p3 encrypts with " << encrypting(3);
  EXPECT_FALSE(holds(1, encrypting(3))) << "p3 encrypts with " << encrypting(3);
}

// The way back: a seat deleted the newest link of p0's stored list, and the
// host answers p3's reads of it as absent. The list ends there, and p3 keys
// from its own: a lead that waited for the link would never key.
TEST_F(MeetingTakeOverDeletedLinkTest,
       ANewLeaderWhosePredecessorsLinkASeatDeletedKeysFromItsOwnList) {
  ASSERT_NO_FATAL_FAILURE(handTheLeadToANewcomerP3AsP0KicksP2AndListsP1Left(
      1, [this] { hub[3].app.DropValues({newestLinkKey()}); }));
  EXPECT_TRUE(
      within(kKeyedWithin, [&] { return storedHeartbeatIsOf(3) && holds(0, encrypting(3)); }))
      << "p3 encrypts with " << encrypting(3);
}

INSTANTIATE_TEST_SUITE_P(Links, MeetingTakeOverDeeperReadTest,
                         ::testing::Values(UnreadLink{"FailedPastTheRetries", 6, false},
                                           UnreadLink{"FailedForAMinuteThenAnswered", 60, false},
                                           UnreadLink{"AnsweredPastTheTimeOutTwice", 2, true}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
