#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <ostream>
#include <stdexcept>
#include <string>

#include "meeting/meeting_adapter.h"
#include "support/before_host_call.h"
#include "support/meeting_hostile_seat_fixture.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;
using testing::MeetingHostileSeatFixture;

// p0 leads p0 to p2; the host hands the lead to p1, and just before p1's
// take-over reads the store, p0 stores a list it signed in its lead that
// kicks p2. However the host answers that read, p2 holds no key of p1's:
// a read that cannot complete in time or fails is no list stored, and the
// kick it may hold stays in force (as taken, or as the key withheld).
struct TakeOverReadAnswer {
  const char* name;
  // What the host does before it answers p1's read, with p0's list stored.
  std::function<void(MeetingHostileSeatFixture&)> before_answer;
  friend std::ostream& operator<<(std::ostream& os, TakeOverReadAnswer const& row) {
    return os << row.name;
  }
};

class MeetingTakeOverReadTest : public ::testing::TestWithParam<TakeOverReadAnswer>,
                                public MeetingHostileSeatFixture {};

TEST_P(MeetingTakeOverReadTest, ANewLeaderKeysNoMemberItsPredecessorsStoredListKicked) {
  ASSERT_NO_FATAL_FAILURE(handTheLeadToP1AsP0KicksP2([](std::int64_t named) { return named; },
                                                     [this] { GetParam().before_answer(*this); }));
  ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1); }));
  runFor(std::chrono::seconds(15), {});
  EXPECT_FALSE(holds(2, encrypting(1))) << "p1 encrypts with " << encrypting(1);
}

class MeetingTakeOverReadLeaveTest : public ::testing::Test, public MeetingHostileSeatFixture {};

// The take-over's read waits as long as any host read. p1's host leaves
// while that read is still unanswered, its main thread waiting there for
// the Leave: the Leave ends whatever the host left unanswered, not when the
// read gives up on the meeting's time, and p1 writes nothing once it has
// returned.
TEST_F(MeetingTakeOverReadLeaveTest, ALeaveWhileTheTakeOverReadWaitsEndsWithoutItsAnswer) {
  bool left = false;
  bool returned = false;
  std::size_t writes_at_return = 0;
  std::future<void> late;
  ASSERT_NO_FATAL_FAILURE(handTheLeadToP1AsP0KicksP2(
      [](std::int64_t named) { return named; },
      [&] {
        returned = testing::ReturnsOnAnotherThread([&] { hub[1].Adapter().Leave(); }, late);
        writes_at_return = hub[1].app.WrittenKeys().size();
        left = true;
      }));
  EXPECT_TRUE(within(kKeyedWithin, [&] { return left; }));
  EXPECT_TRUE(returned) << "the Leave waited for the take-over's read";
  // The read gives up on the meeting's time, and a Leave still under way
  // ends with it.
  runFor(std::chrono::seconds(30), {});
  if (late.valid()) late.wait();
  EXPECT_EQ(hub[1].app.WrittenKeys().size(), writes_at_return);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, MeetingTakeOverReadTest,
    ::testing::Values(TakeOverReadAnswer{"PastTheTimeOut",
                                         [](MeetingHostileSeatFixture& f) {
                                           // The usual time-out is 20 s.
                                           f.moveTimeOnWithNoHostTurning(std::chrono::seconds(21));
                                         }},
                      TakeOverReadAnswer{"WithAnError",
                                         [](MeetingHostileSeatFixture&) {
                                           throw std::runtime_error(
                                               "the host's store is unavailable");
                                         }}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
