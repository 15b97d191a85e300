#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "api/participant_info.h"
#include "meeting/late_joiner_fixture.h"

namespace jexobase {
namespace {

// p2 comes and goes, with the ratchet on or off.
class MeetingMembershipTest : public ::testing::TestWithParam<bool>,
                              public testing::LateJoinerFixture {
 protected:
  MeetingMembershipTest() : LateJoinerFixture(GetParam()) {}
  void SetUp() override { StartWithTwo(); }

  bool ratchet() const { return GetParam(); }
  // p2 joins, is keyed, leaves; the leader's host reports it gone.
  void leaveAfterJoiningLate() {
    JoinLate();
    // Without the ratchet the join may bring a full pass of its own, so the
    // joiner holds the first generation or the next one.
    ASSERT_TRUE(hub.PumpUntil(
        [&] {
          return ratchet() ? Holds(2, First() + 1) : Holds(2, First()) || Holds(2, First() + 1);
        },
        std::chrono::seconds(60)));
    std::uint32_t const after_leave =
        ratchet() ? 512 : hub[2].Adapter().GetLatestMeetingKeyGeneration().get_result() + 1;

    LeaveAndExpectRekeyTo(after_leave);
  }
};

class RatchetingMembershipTest : public MeetingMembershipTest {};

// The leaver stays keyed until the key has moved on; then the leader's next
// broadcast (every 2 s of the meeting's clock) moves it to the left list
// that the host reads.
TEST_P(RatchetingMembershipTest, TheLeaverMovesToTheLeftListOnceTheKeyMovedOn) {
  leaveAfterJoiningLate();
  auto const left_listed = [&] {
    hub.clock.Advance(std::chrono::seconds(2));
    ParticipantInfo const info = hub[0].Adapter().GetParticipantInfo();
    return info.keyed.size() == 2 && info.left.size() == 1 &&
           info.left.front().get_participant() == hub[2].me && info.total_left == 1;
  };
  EXPECT_TRUE(hub.PumpUntil(left_listed, std::chrono::seconds(60)));
}

// The new member is brought in on a ratchet step of the generation in use,
// so nobody waits for a full pass to hear it.
TEST_P(RatchetingMembershipTest, AJoinerIsKeyedAtOnceWithTheNextStep) {
  JoinLate();
  ASSERT_TRUE(hub.PumpUntil([&] { return Holds(2, First() + 1); }, std::chrono::seconds(60)));
  EXPECT_EQ(hub[2].Adapter().GetMeetingKey(First() + 1).get_result().key,
            hub[0].Adapter().GetMeetingKey(First() + 1).get_result().key);
}

// A departure makes the leader run a full pass within ten seconds of the
// meeting's clock: the next full generation (512 with the ratchet, 2
// without) reaches those who stayed and not the leaver.
TEST_P(MeetingMembershipTest, ALeaveBringsAFullPassWithinTenSeconds) { leaveAfterJoiningLate(); }

INSTANTIATE_TEST_SUITE_P(RatchetOnAndOff, MeetingMembershipTest, ::testing::Bool());
INSTANTIATE_TEST_SUITE_P(RatchetOn, RatchetingMembershipTest, ::testing::Values(true));

}  // namespace
}  // namespace jexobase
