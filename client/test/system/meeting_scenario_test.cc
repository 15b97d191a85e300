// Three users meet end to end encrypted: alice on two devices, bob and
// carol, each device a meeting facade on a host of its own. They agree on
// the key and the leader's code and hear each other's media; people leave
// and come, the leader goes, a host locks the meeting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <gsl/util>
#include <optional>
#include <string>
#include <vector>

#include "api/participant_info.h"
#include "api/participant_roles.h"
#include "core/protocol_constants.h"
#include "support/system_meeting.h"
#include "support/system_meeting_media.h"

namespace jexobase::testing {
namespace {

using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class MeetingScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_1_ = &meeting_.Add(UserID("alice"));
    alice_2_ = &meeting_.Add(UserID("alice"));
    bob_ = &meeting_.Add(UserID("bob"));
    carol_ = &meeting_.Add(UserID("carol"));
    // bob is the conference's host: he may lock the meeting.
    ParticipantRoles host_role;
    host_role.SetHost();
    meeting_.hub.host.SetRoles(bob_->me(), host_role);
    // The leader leads with its first key before anybody else comes. Its
    // first pass boxes that key for every key pack it reads on the board,
    // and a key pack still costs the next step when it reaches the leader
    // after the pass, even when the pass has keyed its device already: a
    // step that may come once the devices seem to agree. Coming later, every
    // other device is keyed once, from its own key pack, so that the
    // agreement of the four is the last key the start costs.
    ASSERT_NO_FATAL_FAILURE(alice_1_->Enter(alice_1_->me()));
    ASSERT_TRUE(meeting_.WaitUntil([&] { return SystemMeeting::AgreedGeneration({alice_1_}); }))
        << "the leader never encrypted with a key of its own";
    for (SystemMeetingParticipant* device : {alice_2_, bob_, carol_}) {
      ASSERT_NO_FATAL_FAILURE(device->Enter(alice_1_->me()));
    }
    ASSERT_TRUE(meeting_.WaitUntil([&] {
      first_ = SystemMeeting::AgreedGeneration(everyone());
      return first_ != 0;
    })) << "the four devices never encrypted with one generation";
  }

  std::vector<SystemMeetingParticipant*> everyone() { return {alice_1_, alice_2_, bob_, carol_}; }

  // bob locks the meeting and erin, coming next, is refused: she is boxed
  // no seed and told of no key. The leader takes a ratchet step for her
  // before it finds the meeting locked, and announces it in "mkg".
  void lockAndRefuseNewcomer() {
    // bob is a follower: his lock goes to the leader as a signed request,
    // and the list the leader publishes carries it to everybody. bob's
    // host, whose own lock still says unlocked, is told to lock and does.
    bob_->Call([](IMeeting& m) { m.SetLock(true); });
    ASSERT_TRUE(meeting_.WaitUntil([&] {
      auto const all = everyone();
      auto const told = bob_->app().log().Last("OnMeetingLockChanged");
      return told && told->As<bool>() &&
             std::all_of(all.begin(), all.end(), [](SystemMeetingParticipant* device) {
               auto const shown = device->app().log().Last("OnParticipantInfoChanged");
               return shown && shown->As<ParticipantInfo>().is_locked;
             });
    }));
    bob_->Call([](IMeeting& m) { m.SyncLockServerState(true); });

    SystemMeetingParticipant& erin = meeting_.Add(UserID("erin"));
    erin_ = &erin;
    ASSERT_NO_FATAL_FAILURE(erin.Enter(alice_1_->me()));
    ASSERT_TRUE(meeting_.WaitUntil([&] {
      auto const errors = erin.errors();
      return std::any_of(errors.begin(), errors.end(), [](ErrorDesc const& e) {
        return e.get_error_code() == 1 &&
               e.get_error_msg() == "Meeting is locked by host, unable to join.";
      });
    }));
    for (auto const& post : meeting_.hub.host.DirectPosts()) {
      EXPECT_FALSE(post.target == erin.me() &&
                   post.item.category == kBulletinBoardCategoryMeetingSeed);
    }
    EXPECT_THAT(erin.rotations(), IsEmpty());
  }

  SystemMeeting meeting_;
  SystemMeetingParticipant* alice_1_ = nullptr;
  SystemMeetingParticipant* alice_2_ = nullptr;
  SystemMeetingParticipant* bob_ = nullptr;
  SystemMeetingParticipant* carol_ = nullptr;
  // The newcomer lockAndRefuseNewcomer refused.
  SystemMeetingParticipant* erin_ = nullptr;
  std::uint32_t first_ = 0;
};

TEST_F(MeetingScenarioTest, EveryDeviceAgreesAndKeysRotateAsPeopleLeaveAndCome) {
  // One leader's code everywhere, the leader's own included; each device's
  // media opens at every other.
  std::string const code = alice_1_->leaderCode();
  ASSERT_THAT(code, Not(StartsWith("error")));
  for (SystemMeetingParticipant* device : everyone()) {
    EXPECT_EQ(device->leaderCode(), code) << device->me().printf();
  }
  EXPECT_THAT(ExchangeMedia(everyone()), IsEmpty());

  // carol leaves: those who stay move to a key she never had.
  std::vector<SystemMeetingParticipant*> const stayed{alice_1_, alice_2_, bob_};
  SystemMeeting::Leave(*carol_, stayed);
  ASSERT_TRUE(meeting_.WaitUntil([&] { return SystemMeeting::AgreedGeneration(stayed) > first_; }));
  std::uint32_t const after_leave = SystemMeeting::AgreedGeneration(stayed);
  EXPECT_THAT(ExchangeMedia(stayed), IsEmpty());
  std::vector<std::uint8_t> const secret{'a', 'f', 't', 'e', 'r'};
  auto const packet = SealMedia(alice_2_->media(), alice_2_->me(), secret);
  ASSERT_TRUE(packet);
  EXPECT_EQ(MediaGeneration(carol_->media(), *packet), after_leave);
  EXPECT_EQ(OpenMedia(carol_->media(), alice_2_->me(), *packet), std::nullopt);
  EXPECT_EQ(OpenMedia(bob_->media(), alice_2_->me(), *packet), secret);

  // dave comes: he is keyed, and everybody hears him and he them; carol,
  // gone, hears none of it.
  SystemMeetingParticipant& dave = meeting_.Add(UserID("dave"));
  ASSERT_NO_FATAL_FAILURE(dave.Enter(alice_1_->me()));
  std::vector<SystemMeetingParticipant*> const now{alice_1_, alice_2_, bob_, &dave};
  ASSERT_TRUE(
      meeting_.WaitUntil([&] { return SystemMeeting::AgreedGeneration(now) >= after_leave; }));
  EXPECT_THAT(ExchangeMedia(now), IsEmpty());
  EXPECT_EQ(dave.leaderCode(), code);
  auto const from_dave = SealMedia(dave.media(), dave.me(), secret);
  ASSERT_TRUE(from_dave);
  EXPECT_EQ(OpenMedia(carol_->media(), dave.me(), *from_dave), std::nullopt);
}

TEST_F(MeetingScenarioTest, TheLeaderLeavesAndLeadershipMovesOnWhileMediaFlows) {
  std::vector<SystemMeetingParticipant*> const stay{alice_2_, bob_, carol_};
  // Media flows from before the leader goes until after the new key is in
  // use everywhere.
  MediaTraffic traffic(stay);
  SystemMeeting::Leave(*alice_1_, stay);
  for (SystemMeetingParticipant* device : stay) {
    device->Call([&](IMeeting& m) { m.SetLeader(bob_->me()); });
  }
  int rounds_at_switch = 0;
  ASSERT_TRUE(meeting_.WaitUntil([&] {
    if (rounds_at_switch == 0 && SystemMeeting::AgreedGeneration(stay) > first_) {
      rounds_at_switch = traffic.rounds();
    }
    return rounds_at_switch != 0 && traffic.rounds() > rounds_at_switch + 5;
  }));
  // Every packet opened wherever its key had arrived. A device may switch
  // its media to the new key shortly before another is given it: the new
  // leader switches two seconds after making the key and announces it in
  // its next heartbeat, at its next wake-up up to two seconds later; each
  // follower switches when that heartbeat reaches it. The other way round
  // nothing may fail: a retired key still opens media for ten seconds after
  // the switch that retired it, and the meeting's time moves only once every
  // device has done what the last second woke it for, so a follower is a
  // few seconds behind the leader's switch at most, however loaded the
  // machine.
  for (MediaFault const& fault : traffic.Stop()) {
    EXPECT_GT(fault.generation, fault.held) << ::testing::PrintToString(fault);
  }
  EXPECT_THAT(ExchangeMedia(stay), IsEmpty());
  // Everybody shows bob's code now, as bob does, and was told it changed.
  std::string const code = bob_->leaderCode();
  EXPECT_NE(code, alice_1_->leaderCode());
  for (SystemMeetingParticipant* device : stay) {
    EXPECT_EQ(device->leaderCode(), code) << device->me().printf();
    EXPECT_GE(device->app().log().Count("OnLeaderSecurityCodeChanged"), 1u);
  }
  // The one who left opens nothing of the new key.
  auto const packet = SealMedia(carol_->media(), carol_->me(), {'n', 'e', 'w'});
  ASSERT_TRUE(packet);
  EXPECT_EQ(OpenMedia(alice_1_->media(), carol_->me(), *packet), std::nullopt);
}

TEST_F(MeetingScenarioTest, AHostLocksTheMeetingAndANewcomerIsRefused) {
  ASSERT_NO_FATAL_FAILURE(lockAndRefuseNewcomer());
  // erin's refusal tells nothing of the ratchet step the leader took for
  // her: the others may not all use it yet. The meeting has settled once
  // everybody uses it.
  ASSERT_TRUE(
      meeting_.WaitUntil([&] { return SystemMeeting::AgreedGeneration(everyone()) > first_; }));
  auto const packet = SealMedia(bob_->media(), bob_->me(), {'l', 'o', 'c', 'k'});
  ASSERT_TRUE(packet);
  EXPECT_EQ(OpenMedia(erin_->media(), bob_->me(), *packet), std::nullopt);
  EXPECT_THAT(ExchangeMedia(everyone()), IsEmpty());
}

TEST_F(MeetingScenarioTest, TheStepARefusedNewcomerCostReachesTheLeaderFirstThenEverybody) {
  // From the leader's write of the step for erin on, the followers hear its
  // heartbeats only when the test lets them: none can use the step before.
  std::vector<SystemMeetingParticipant*> const followers{alice_2_, bob_, carol_};
  meeting_.hub.SetWriteHook([&](MeetingParticipant const& writer, std::string const& key) {
    if (key != kMeetingValueLatestGenerationKey || !(writer == alice_1_->me())) return;
    for (SystemMeetingParticipant* device : followers) {
      device->app().HoldEchoes(kMeetingValueHeartbeatKey);
    }
  });
  {
    auto const unhook = gsl::finally([&] { meeting_.hub.SetWriteHook(nullptr); });
    ASSERT_NO_FATAL_FAILURE(lockAndRefuseNewcomer());
  }
  // The leader uses the step at once, with the meeting's time standing
  // still.
  ASSERT_TRUE(
      meeting_.TurnUntil([&] { return alice_1_->media().GetEncryptGeneration() > first_; }));
  EXPECT_EQ(alice_1_->media().GetEncryptGeneration(), first_ + 1);
  // Until its heartbeat announces the step, the followers keep the
  // generation they agreed on and refuse the leader's packets, and only
  // those: each names a generation newer than the one the receiver was
  // given.
  for (SystemMeetingParticipant* device : followers) {
    EXPECT_EQ(device->media().GetEncryptGeneration(), first_) << device->me().printf();
  }
  auto const early = ExchangeMedia(everyone());
  EXPECT_THAT(early, Not(IsEmpty()));
  for (MediaFault const& fault : early) {
    EXPECT_EQ(fault.sender, alice_1_->me().printf());
    EXPECT_GT(fault.generation, fault.held) << ::testing::PrintToString(fault);
  }
  for (SystemMeetingParticipant* device : followers) {
    device->app().ReleaseEchoes(kMeetingValueHeartbeatKey);
  }
  ASSERT_TRUE(meeting_.WaitUntil(
      [&] { return SystemMeeting::AgreedGeneration(everyone()) == first_ + 1; }));
  EXPECT_THAT(ExchangeMedia(everyone()), IsEmpty());
  auto const packet = SealMedia(bob_->media(), bob_->me(), {'s', 't', 'e', 'p'});
  ASSERT_TRUE(packet);
  EXPECT_EQ(OpenMedia(erin_->media(), bob_->me(), *packet), std::nullopt);
}

}  // namespace
}  // namespace jexobase::testing
