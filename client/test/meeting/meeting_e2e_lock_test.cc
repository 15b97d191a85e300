#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>

#include "api/participant_roles.h"
#include "core/protocol_constants.h"
#include "meeting/meeting_adapter.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

using testing::MeetingHub;

// p0, the meeting's host, leads p1, ratchet on, both keyed.
class MeetingLockEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ParticipantRoles host_role;
    host_role.SetHost();
    hub.SetRoles(0, host_role);
    for (std::size_t i : {0, 1}) {
      hub[i].Adapter().Join(hub[i].me);
      hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, true);
    }
    for (std::size_t i : {0, 1}) hub[i].Adapter().SetLeader(hub[0].me);
    ASSERT_TRUE(hub.PumpUntil([&] { return holds(0, 256) && holds(1, 256); },
                              std::chrono::seconds(60)));
  }
  bool holds(std::size_t i, std::uint32_t generation) {
    return hub[i].Adapter().GetMeetingKey(generation).is_result();
  }
  bool leaderLogged(std::string const& text) {
    auto const entries = hub[0].user.logger.entries();
    return std::any_of(entries.begin(), entries.end(), [&](auto const& entry) {
      return entry.line.find(text) != std::string::npos;
    });
  }
  bool refusalPostedTo(std::size_t to) {
    auto const posts = hub.host.DirectPosts();
    return std::any_of(posts.begin(), posts.end(), [&](auto const& post) {
      return post.item.category == kBulletinBoardCategoryMeetingLockRejection &&
             post.target == hub[to].me;
    });
  }
  bool toldLocked(std::size_t i) {
    auto const errors = hub[i].HostErrors();
    return std::any_of(errors.begin(), errors.end(), [](ErrorDesc const& e) {
      return e.get_error_code() == 1 &&
             e.get_error_msg() == "Meeting is locked by host, unable to join.";
    });
  }

  MeetingHub hub{3};
};

// Once the host's lock is in the leader's list, a newcomer is refused: the
// leader's admission fails with the lock's code and the newcomer's host is
// told why, under the leader's signature.
TEST_F(MeetingLockEndToEndTest, ANewcomerToALockedMeetingIsRefused) {
  hub[0].Adapter().SetLock(true);
  // The leader's list takes the lock on its next broadcast, which its clock
  // paces, and its host hears of it.
  ASSERT_TRUE(hub.PumpUntil([&] {
    hub.clock.Advance(std::chrono::milliseconds(100));
    return hub[0].app.log().Count("OnMeetingLockChanged") > 0;
  }));

  hub[2].Adapter().Join(hub[2].me);
  hub[2].Adapter().SetOption(MeetingOptionType_RATCHET, true);
  hub[2].Adapter().SetLeader(hub[0].me);
  for (std::size_t i : {0, 1}) hub[i].Adapter().OnParticipantJoin(hub[2].me);
  ASSERT_TRUE(hub.PumpUntil([&] { return refusalPostedTo(2) && toldLocked(2); },
                            std::chrono::seconds(60)));
  EXPECT_TRUE(leaderLogged("Meeting locked policy violated, new participant rejected."));
  for (std::uint32_t generation : {256u, 257u}) EXPECT_FALSE(holds(2, generation));
  EXPECT_TRUE(holds(1, 256));
}

}  // namespace
}  // namespace jexobase
