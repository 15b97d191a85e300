// A new leader's take-over judges the predecessor's heartbeats that reach
// it while it reads: a list the predecessor signed in its lead, newer than
// the one taken over, has its departures taken before the new lead's first
// key, however the store answered.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/protocol_constants.h"
#include "meeting/meeting_adapter.h"
#include "support/hostile_hub_seat.h"
#include "support/meeting_hostile_seat_fixture.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;
using testing::MeetingHostileSeatFixture;

struct LateNotice {
  const char* name;
  // What the host does in p1's take-over read once the held notices went.
  std::function<void(MeetingHostileSeatFixture&)> then;
  friend std::ostream& operator<<(std::ostream& os, LateNotice const& row) {
    return os << row.name;
  }
};

class MeetingTakeOverLateNoticeTest : public ::testing::TestWithParam<LateNotice>,
                                      public MeetingHostileSeatFixture {};

// p0 leads p0 to p2; p1's host holds back the changes of "hb". The host
// hands the lead to p1: p0 and p2 hear of it first, p0 stores a list it
// signed in its lead that kicks p2, and a seat writes p0's list before it
// back. p1 hears of the lead; as its take-over reads the store, which holds
// the list written back, its host passes on the held changes. p2 holds no
// key of p1's lead, and p0 holds it.
TEST_P(MeetingTakeOverLateNoticeTest, ANewLeaderTakesTheKickOfALateNoticeOfItsPredecessorsList) {
  std::uint32_t kicking = 0;
  ASSERT_NO_FATAL_FAILURE(handTheLeadToP1AsASeatWritesBackP0sListBeforeItsLast({2}, {}, kicking));
  hub[1].app.BeforeNextRead(kMeetingValueHeartbeatKey, [this, kicking] {
    passOnHeldHeartbeatsUntilTaken(1, kicking);
    GetParam().then(*this);
  });
  hub[1].Adapter().SetLeader(hub[1].me);
  ASSERT_TRUE(
      within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1) && holds(0, encrypting(1)); }))
      << "p1 encrypts with " << encrypting(1);
  runFor(std::chrono::seconds(15), {});
  EXPECT_FALSE(holds(2, encrypting(1))) << "p1 encrypts with " << encrypting(1);
}

INSTANTIATE_TEST_SUITE_P(
    Notices, MeetingTakeOverLateNoticeTest,
    ::testing::Values(LateNotice{"TheReadAnswers", [](MeetingHostileSeatFixture&) {}},
                      LateNotice{"TheReadFails",
                                 [](MeetingHostileSeatFixture&) {
                                   MeetingHostileSeatFixture::failRead();
                                 }},
                      LateNotice{"TheReadIsAnsweredPastTheTimeOut",
                                 [](MeetingHostileSeatFixture& f) { f.answerPastTheTimeOut(); }}),
    [](auto const& info) { return std::string(info.param.name); });

struct NoStoredList {
  const char* name;
  // What a seat leaves in "hb" just before p3's take-over reads it.
  std::function<void(testing::HostileHubSeat&)> overwrite;
  friend std::ostream& operator<<(std::ostream& os, NoStoredList const& row) {
    return os << row.name;
  }
};

class MeetingTakeOverLateNoticeOfNoStoredListTest : public ::testing::TestWithParam<NoStoredList>,
                                                    public MeetingHostileSeatFixture {};

// p3 joins under p0 and verifies no list of p0's (its host fails its reads
// and holds back the changes of "hb"). The host hands the lead to p3; p0
// stores a list it signed in its lead that kicks p2 and lists p1 left.
// Just before p3's take-over reads the store, a seat overwrites "hb", and
// p3's host passes on the held changes, p0's list among them. p3 holds the
// predecessor's list as it signed it: p2 and p1 hold no key of p3's lead.
TEST_P(MeetingTakeOverLateNoticeOfNoStoredListTest,
       ANewLeaderTakesTheDeparturesOfALateNoticeWhenTheStoreHoldsNoList) {
  ASSERT_NO_FATAL_FAILURE(handTheLeadToANewcomerP3AsP0KicksP2AndListsP1Left(1, [this] {
    std::uint32_t const kicking = storedHeartbeat().data().counter();
    GetParam().overwrite(mallory);
    passOnHeldHeartbeatsUntilTaken(3, kicking);
  }));
  ASSERT_TRUE(
      within(kKeyedWithin, [&] { return storedHeartbeatIsOf(3) && holds(0, encrypting(3)); }))
      << "p3 encrypts with " << encrypting(3);
  runFor(std::chrono::seconds(15), {});
  EXPECT_FALSE(holds(2, encrypting(3))) << "p3 encrypts with " << encrypting(3);
  EXPECT_FALSE(holds(1, encrypting(3))) << "p3 encrypts with " << encrypting(3);
}

INSTANTIATE_TEST_SUITE_P(Overwrites, MeetingTakeOverLateNoticeOfNoStoredListTest,
                         ::testing::Values(NoStoredList{"Garbage",
                                                        [](testing::HostileHubSeat& seat) {
                                                          seat.Store(
                                                              kMeetingValueHeartbeatKey,
                                                              std::vector<std::uint8_t>(8, 0xff));
                                                        }},
                                           NoStoredList{"Deleted",
                                                        [](testing::HostileHubSeat& seat) {
                                                          seat.Delete(kMeetingValueHeartbeatKey);
                                                        }}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
