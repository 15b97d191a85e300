// The non-ratcheting key manager on the leader: a join within the rekey
// time-out gets the latest seed, a later one (or one the leader participant
// list asks a rekey for) schedules a pass; passes count generations up and
// publish them in "mkg".

#include "meeting/legacy_meeting_key_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/client_exception.h"
#include "meeting/key_manager_env.h"
#include "meeting/secret_key_seeds.h"
#include "support/internal_error_matchers.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {
namespace {

using testing::KeyManagerEnv;
using testing_util::ThrowsInternalError;
using Bytes = std::vector<std::uint8_t>;
using Seed = std::shared_ptr<const SecretKeySeed>;

class LegacyMeetingKeyManagerTest : public ::testing::Test {
 protected:
  Seed NewParticipant() { return env.NewParticipant(manager); }
  Seed FullRekey() { return env.FullRekey(manager); }
  // Starts the controller and runs a pass, as the meeting does when this
  // device becomes leader.
  void PassNow() {
    env.rekey_ctl.Setup(env.worker_ctx);
    int const before = env.rekeyer.passes();
    env.rekey_ctl.ForceRekey(env.worker_ctx);
    ASSERT_TRUE(env.rekeyer.WaitForPasses(before + 1));
  }

  KeyManagerEnv env;
  SecretKeySeeds seeds{&env.user.gctx};
  LegacyMeetingKeyManager manager{&env.user.gctx, env.desc,   env.me,
                                  env.rekey_ctl,  env.setter, seeds};
};

TEST_F(LegacyMeetingKeyManagerTest, PassesCountGenerationsUpAndPublishThem) {
  Seed const first = FullRekey();
  EXPECT_EQ(first->Generation(), 1u);
  EXPECT_EQ(env.StoredLatestGeneration(), (Bytes{0x01, 0x08, 0x01}));
  EXPECT_EQ(first->Seed(), seeds.Get(1).Seed());
  EXPECT_EQ(FullRekey()->Generation(), 2u);
  EXPECT_EQ(env.StoredLatestGeneration(), KeyManagerEnv::LatestGenerationBytes(2));
}

TEST_F(LegacyMeetingKeyManagerTest, JoinWithinTheTimeoutGetsACopyOfTheLatestSeed) {
  FullRekey();
  PassNow();
  env.user.clock.Advance(std::chrono::seconds(9));
  Seed const seed = NewParticipant();
  ASSERT_NE(seed, nullptr);
  EXPECT_EQ(seed->Generation(), 1u);
  EXPECT_EQ(seed->Seed(), seeds.GetLatest().Seed());
  EXPECT_EQ(env.rekeyer.passes(), 1);
}

TEST_F(LegacyMeetingKeyManagerTest, JoinAfterTheTimeoutSchedulesAPassInstead) {
  FullRekey();
  PassNow();
  env.user.clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(NewParticipant(), nullptr);
  EXPECT_TRUE(env.rekeyer.WaitForPasses(2));
}

TEST_F(LegacyMeetingKeyManagerTest, JoinTheListAsksARekeyForSchedulesAPass) {
  FullRekey();
  PassNow();
  // A leader that has announced every generation it started.
  ASSERT_TRUE(env.BecomeLeader());
  EXPECT_EQ(NewParticipant(), nullptr);
  EXPECT_TRUE(env.rekeyer.WaitForPasses(2));
}

TEST_F(LegacyMeetingKeyManagerTest, JoinWithinTheTimeoutAndNoSeedFails) {
  PassNow();
  EXPECT_THAT([&] { NewParticipant(); }, ThrowsInternalError<ClientException>(
                                             3005, 0, "GetLatest: meeting seed is not available"));
}

}  // namespace
}  // namespace jexobase
