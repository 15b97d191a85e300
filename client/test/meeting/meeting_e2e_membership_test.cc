#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/participant_info.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

using testing::MeetingHub;

bool listed(std::vector<ParticipantInfoUser> const& users, MeetingParticipant const& who) {
  return std::any_of(users.begin(), users.end(), [&](ParticipantInfoUser const& u) {
    return u.get_participant().meeting_user_id == who.meeting_user_id;
  });
}

// p0 leads p1 from the start; p2 is the one who comes and goes. Every host
// tells its meeting about arrivals and departures, as a conference host does.
class MeetingMembershipTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    for (std::size_t i : {0, 1}) {
      hub[i].Adapter().Join(hub[i].me);
      hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, ratchet());
    }
    for (std::size_t i : {0, 1}) hub[i].Adapter().SetLeader(hub[0].me);
    ASSERT_TRUE(hub.PumpUntil([&] { return holds(0, first()) && holds(1, first()); },
                              std::chrono::seconds(60)));
  }

  bool ratchet() const { return GetParam(); }
  std::uint32_t first() const { return ratchet() ? 256 : 1; }
  bool holds(std::size_t i, std::uint32_t generation) {
    return hub[i].Adapter().GetMeetingKey(generation).is_result();
  }

  void joinLate() {
    hub[2].Adapter().Join(hub[2].me);
    hub[2].Adapter().SetOption(MeetingOptionType_RATCHET, ratchet());
    hub[2].Adapter().SetLeader(hub[0].me);
    for (std::size_t i : {0, 1}) hub[i].Adapter().OnParticipantJoin(hub[2].me);
  }
  // p2 joins, is keyed, leaves; the leader's host reports it gone.
  void leaveAfterJoiningLate() {
    joinLate();
    std::uint32_t const joined = ratchet() ? first() + 1 : first();
    ASSERT_TRUE(hub.PumpUntil([&] { return holds(2, joined); }, std::chrono::seconds(60)));
    std::uint32_t const after_leave = ratchet() ? 512 : first() + 1;

    hub[2].Adapter().Leave();
    for (std::size_t i : {0, 1}) {
      hub[i].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Left);
    }
    hub.clock.Advance(std::chrono::seconds(10));
    ASSERT_TRUE(hub.PumpUntil([&] { return holds(0, after_leave) && holds(1, after_leave); },
                              std::chrono::seconds(60)));
    EXPECT_EQ(hub[1].Adapter().GetMeetingKey(after_leave).get_result().key,
              hub[0].Adapter().GetMeetingKey(after_leave).get_result().key);
    EXPECT_FALSE(holds(2, after_leave));
  }

  bool keyedAtLeader(std::size_t i) {
    return listed(hub[0].meeting->GetKeyedParticipants(), hub[i].me);
  }

  MeetingHub hub{3};
};

class RatchetingMembershipTest : public MeetingMembershipTest {};

// The new member is brought in on a ratchet step of the generation in use,
// so nobody waits for a full pass to hear it.
TEST_P(RatchetingMembershipTest, AJoinerIsKeyedAtOnceWithTheNextStep) {
  joinLate();
  ASSERT_TRUE(hub.PumpUntil([&] { return holds(2, first() + 1); }, std::chrono::seconds(60)));
  EXPECT_EQ(hub[2].Adapter().GetMeetingKey(first() + 1).get_result().key,
            hub[0].Adapter().GetMeetingKey(first() + 1).get_result().key);
}

// A departure makes the leader run a full pass within ten seconds of the
// meeting's clock: the next full generation (512 with the ratchet, 2
// without) reaches those who stayed and not the leaver.
TEST_P(MeetingMembershipTest, ALeaveBringsAFullPassWithinTenSeconds) {
  leaveAfterJoiningLate();
}

// Once the key-message sequence has passed the leaver, the leader's list
// moves it to those who left.
class NonRatchetingMembershipTest : public MeetingMembershipTest {};

TEST_P(NonRatchetingMembershipTest, TheLeaverMovesToTheLeftList) {
  leaveAfterJoiningLate();
  if (HasFatalFailure()) return;
  // The leader's list moves on with its broadcasts, which its clock paces.
  ASSERT_TRUE(hub.PumpUntil([&] {
    hub.clock.Advance(std::chrono::milliseconds(100));
    return !keyedAtLeader(2) && listed(hub[0].Adapter().GetParticipantInfo().left, hub[2].me);
  }));
}

INSTANTIATE_TEST_SUITE_P(RatchetOnAndOff, MeetingMembershipTest, ::testing::Bool());
INSTANTIATE_TEST_SUITE_P(RatchetOn, RatchetingMembershipTest, ::testing::Values(true));
INSTANTIATE_TEST_SUITE_P(RatchetOff, NonRatchetingMembershipTest, ::testing::Values(false));

}  // namespace
}  // namespace jexobase


