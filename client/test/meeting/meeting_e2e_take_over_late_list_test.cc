// A list the predecessor signed in its lead that reaches the new leader only
// once the take-over has ended still has its departures taken: the member it
// kicked or listed gone holds no key the new lead makes after it arrives.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/protocol_constants.h"
#include "meeting/meeting_adapter.h"
#include "support/meeting_hostile_seat_fixture.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;
using testing::MeetingHostileSeatFixture;

struct LateList {
  const char* name;
  // Whom p0's late list kicks and lists gone.
  std::vector<std::size_t> kicked;
  std::vector<std::size_t> left;
  friend std::ostream& operator<<(std::ostream& os, LateList const& row) { return os << row.name; }
};

class MeetingTakeOverLateListTest : public ::testing::TestWithParam<LateList>,
                                    public MeetingHostileSeatFixture {};

// p0 leads p0 to p2; p1's host holds back the changes of "hb". The host
// hands the lead to p1: p0 and p2 hear of it first, p0 stores a list it
// signed in its lead that lets p2 go, and a seat writes p0's list before it
// back, which p1's take-over reads. Once p1 keys its lead, its host passes
// on the held changes: p1 lets p2 go with its next key, which p0 holds, and
// keys p2 no more.
TEST_P(MeetingTakeOverLateListTest,
       ANewLeaderTakesTheDeparturesOfItsPredecessorsListAfterTakingOver) {
  std::uint32_t counter = 0;
  ASSERT_NO_FATAL_FAILURE(
      p1TakesOverTheListWrittenBack(GetParam().kicked, GetParam().left, counter));
  hub[1].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
  EXPECT_TRUE(
      within(kKeyedWithin, [&] { return holds(0, encrypting(1)) && !holds(2, encrypting(1)); }))
      << "p1 encrypts with " << encrypting(1);
  std::uint32_t const let_go = encrypting(1);
  runFor(std::chrono::seconds(15), {});
  EXPECT_GE(encrypting(1), let_go);
  EXPECT_FALSE(holds(2, encrypting(1))) << "p1 encrypts with " << encrypting(1);
}

INSTANTIATE_TEST_SUITE_P(Lists, MeetingTakeOverLateListTest,
                         ::testing::Values(LateList{"Kicks", {2}, {}}, LateList{"Leaves", {}, {2}}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
