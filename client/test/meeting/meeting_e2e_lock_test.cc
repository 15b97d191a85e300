#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "api/participant_roles.h"
#include "core/protocol_constants.h"
#include "meeting/late_joiner_fixture.h"

namespace jexobase {
namespace {

// p0, the meeting's host, leads p1, ratchet on.
class MeetingLockEndToEndTest : public ::testing::Test, public testing::LateJoinerFixture {
 protected:
  MeetingLockEndToEndTest() : LateJoinerFixture(true) {}
  void SetUp() override {
    ParticipantRoles host_role;
    host_role.SetHost();
    hub.SetRoles(0, host_role);
    StartWithTwo();
  }
};

// Once the host's lock is in the leader's list, a newcomer is refused: the
// leader's admission fails with the lock's error and the newcomer's host is
// told why, under the leader's signature.
TEST_F(MeetingLockEndToEndTest, ANewcomerToALockedMeetingIsRefused) {
  hub[0].Adapter().SetLock(true);
  // The leader's list takes the lock on its next broadcast, which its clock
  // paces, and its host hears of it.
  ASSERT_TRUE(hub.PumpUntil([&] {
    hub.clock.Advance(std::chrono::milliseconds(100));
    return hub[0].app.log().Count("OnMeetingLockChanged") > 0;
  }));

  JoinLate();
  ASSERT_TRUE(hub.PumpUntil(
      [&] {
        return PostedTo(kBulletinBoardCategoryMeetingLockRejection, 2) &&
               ToldHost(2, "Meeting is locked by host, unable to join.");
      },
      std::chrono::seconds(60)));
  // The leader's worker logs the admission's error only after the rejection
  // it signed has gone out, so the newcomer's host may hear of it first.
  EXPECT_TRUE(hub.PumpUntil(
      [&] { return Logged(0, "Meeting locked policy violated, new participant rejected."); }));
  for (std::uint32_t generation : {256u, 257u}) EXPECT_FALSE(Holds(2, generation));
  EXPECT_TRUE(Holds(1, 256));
}

// The list the leader's host reads carries the lock once a broadcast has
// published it.
TEST_F(MeetingLockEndToEndTest, TheLeadersListShowsTheLock) {
  hub[0].Adapter().SetLock(true);
  EXPECT_TRUE(hub.PumpUntil([&] {
    hub.clock.Advance(std::chrono::seconds(1));
    return hub[0].Adapter().GetParticipantInfo().is_locked;
  }));
}

}  // namespace
}  // namespace jexobase
