// A new meeting key generation reaching the list runner: the media crypto
// schedules it, every registered media session gets its meeting-crypto
// message, the host hears of it, and the leader's list moves on to it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/meeting_crypto.pb.h"
#include "meeting/lpl_runner_env.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LplRunnerEnv;
using ::testing::Pair;
using testing::RecordingMediaCrypto;
using ::testing::SizeIs;

class LplKeyRotationTest : public ::testing::Test {
 protected:
  LplKeyRotationTest() { env.Start(); }

  void Rotate(std::uint32_t generation, std::int64_t delay_ms) {
    env.runner->OnKeyRotation(env.worker_ctx, generation, std::chrono::milliseconds(delay_ms));
  }

  // The meeting-crypto messages the host was asked to hand to its sessions:
  // (session, generation).
  std::vector<std::pair<std::uint64_t, std::uint32_t>> SessionMessages() {
    env.Pump();
    std::vector<std::pair<std::uint64_t, std::uint32_t>> messages;
    for (const auto& call : env.app.log().Calls("SendMCMCryptoSessionMessage")) {
      const auto& sent = call.As<std::pair<std::uint64_t, std::string>>();
      client::MeetingCryptoMessage message;
      EXPECT_TRUE(message.ParseFromString(sent.second));
      const auto& mk = message.e2ee_mk();
      EXPECT_EQ(mk.key(), RecordingMediaCrypto::KeyOf(mk.generation()));
      EXPECT_EQ(mk.meeting_id(), env.desc.meeting_id);
      EXPECT_EQ(mk.meeting_uuid(), env.desc.meeting_uuid);
      messages.emplace_back(sent.first, mk.generation());
    }
    return messages;
  }

  LplRunnerEnv env;
};

TEST_F(LplKeyRotationTest, TheLeaderSchedulesTellsEverySessionAndTheHost) {
  ASSERT_TRUE(env.BecomeLeader());
  env.runner->InitiateMCMCryptoSession(env.worker_ctx, 5);
  env.runner->InitiateMCMCryptoSession(env.worker_ctx, 6);
  Rotate(256, 2000);
  Rotate(257, 0);

  EXPECT_THAT(env.media_crypto->scheduled(), ElementsAre(Pair(256u, 2000u), Pair(257u, 0u)));
  auto messages = SessionMessages();
  std::sort(messages.begin(), messages.end());
  EXPECT_THAT(messages,
              ElementsAre(Pair(5u, 256u), Pair(5u, 257u), Pair(6u, 256u), Pair(6u, 257u)));
  EXPECT_THAT(env.app.log().Calls("OnKeyRotation"), SizeIs(2));
  EXPECT_THAT(env.app.log().Calls("OnMeetingKeyReady"), SizeIs(1));
  EXPECT_EQ(env.runner->GetMkSeqno(), 257u);
  // The list has not announced 257 yet: no rekey for a roster change.
  EXPECT_FALSE(env.runner->ShouldRekeyOnRosterChange(env.worker_ctx));
}

TEST_F(LplKeyRotationTest, AGenerationNotNewerThanTheOneInUseIsIgnored) {
  ASSERT_TRUE(env.BecomeLeader());
  Rotate(512, 0);
  Rotate(512, 0);
  Rotate(256, 0);
  EXPECT_THAT(env.media_crypto->scheduled(), ElementsAre(Pair(512u, 0u)));
  EXPECT_EQ(env.runner->GetMkSeqno(), 512u);
}

TEST_F(LplKeyRotationTest, ARotationWhoseKeyIsMissingIsTakenUpWhenTheKeyArrives) {
  env.runner->InitiateMCMCryptoSession(env.worker_ctx, 5);
  env.media_crypto->SetKeyMissing(257);
  Rotate(257, 0);
  EXPECT_THAT(SessionMessages(), IsEmpty());
  EXPECT_THAT(env.app.log().Calls("OnKeyRotation"), IsEmpty());

  env.media_crypto->SetKeyMissing(std::nullopt);
  Rotate(257, 0);
  EXPECT_THAT(env.media_crypto->scheduled(), ElementsAre(Pair(257u, 0u), Pair(257u, 0u)));
  EXPECT_THAT(SessionMessages(), ElementsAre(Pair(5u, 257u)));
  EXPECT_THAT(env.app.log().Calls("OnKeyRotation"), SizeIs(1));
}

TEST_F(LplKeyRotationTest, AFollowerSwitchesWithoutMovingTheList) {
  const DeviceKey leader_key = DeviceKey::KeyGen();
  const MeetingParticipant leader{MeetingUserID{9}, 3, "hw-leader", ParticipantProfile{}};
  ASSERT_TRUE(env.Follow(LplRunnerEnv::EntryOf(leader, "user-2", leader_key), leader_key));
  Rotate(256, 2000);
  EXPECT_THAT(env.media_crypto->scheduled(), ElementsAre(Pair(256u, 2000u)));
  EXPECT_EQ(env.runner->GetMkSeqno(), 0u);
  EXPECT_FALSE(env.runner->ShouldRekeyOnRosterChange(env.worker_ctx));
}

TEST_F(LplKeyRotationTest, ANegativeDelayReachesNobody) {
  Rotate(256, -1);
  EXPECT_THAT(env.media_crypto->scheduled(), IsEmpty());
  EXPECT_THAT(SessionMessages(), IsEmpty());
  EXPECT_THAT(env.app.log().Calls("OnKeyRotation"), IsEmpty());
  EXPECT_THAT(env.app.log().Calls("OnMeetingKeyReady"), IsEmpty());
}

TEST_F(LplKeyRotationTest, ASessionRegisteredLateGetsEveryKeyInOrder) {
  Rotate(1, 0);
  Rotate(2, 0);
  Rotate(3, 0);
  env.runner->InitiateMCMCryptoSession(env.worker_ctx, 9);
  EXPECT_THAT(SessionMessages(), ElementsAre(Pair(9u, 1u), Pair(9u, 2u), Pair(9u, 3u)));
}

TEST_F(LplKeyRotationTest, TheLeadersRotationExecutesDeparturesQueuedBeforeIt) {
  ASSERT_TRUE(env.BecomeLeader());
  const DeviceKey key = DeviceKey::KeyGen();
  const auto bo = LplRunnerEnv::EntryOf(
      MeetingParticipant{MeetingUserID{4}, 11, "hw-bo", ParticipantProfile{}}, "user-bo", key);
  env.runner->Locked([&](lpl::State& state, const std::shared_ptr<lpl::State>&) {
    state.addKeyedParticipant(bo, nullptr);
    return 0;
  });
  env.runner->RemoveParticipant(env.worker_ctx, bo, ParticipantLeftReason_Left);
  Rotate(256, 0);
  EXPECT_FALSE(env.runner->IsQueuedForRemoval(env.worker_ctx, bo.get_participant()));
  EXPECT_TRUE(env.runner->Locked([&](lpl::State&, const std::shared_ptr<lpl::State>& next) {
    return next && next->isLeft(bo);
  }));
}

}  // namespace
}  // namespace jexobase
