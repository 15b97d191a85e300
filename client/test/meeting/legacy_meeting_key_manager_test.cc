// The non-ratcheting key manager on the leader: a join within the rekey
// time-out gets the newest seed it may number from, a later one (or one the leader participant
// list asks a rekey for) schedules a pass; passes count generations up and
// publish them in "mkg".

#include "meeting/legacy_meeting_key_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "meeting/key_manager_env.h"
#include "meeting/key_numbering.h"
#include "meeting/secret_key_seeds.h"
#include "support/logged_messages.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using testing::KeyManagerEnv;
using testing::LoggedMessages;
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
  KeyNumbering numbering{legacy_key_span};
  LegacyMeetingKeyManager manager{&env.user.gctx, &env.app,   env.desc, env.me,
                                  env.rekey_ctl,  env.setter, seeds,    numbering};
};

TEST_F(LegacyMeetingKeyManagerTest, PassesCountGenerationsUpAndPublishThem) {
  Seed const first = FullRekey();
  EXPECT_EQ(first->Generation(), 1u);
  EXPECT_EQ(env.StoredLatestGeneration(), (Bytes{0x01, 0x08, 0x01}));
  EXPECT_EQ(first->Seed(), seeds.Get(1).Seed());
  EXPECT_EQ(FullRekey()->Generation(), 2u);
  EXPECT_EQ(env.StoredLatestGeneration(), KeyManagerEnv::LatestGenerationBytes(2));
}

// Nor does it keep the key's seed, which the next leader's key of that
// generation would replace.
TEST_F(LegacyMeetingKeyManagerTest, APassWhoseLeadEndedWritesNoLatestGeneration) {
  FullRekey();
  env.leading = false;
  EXPECT_EQ(FullRekey(), nullptr);
  EXPECT_EQ(env.StoredLatestGeneration(), KeyManagerEnv::LatestGenerationBytes(1));
  EXPECT_EQ(seeds.GetNewestUpTo(0xffffffff), 1u) << "a seed of the ended lead kept";
}

TEST_F(LegacyMeetingKeyManagerTest, JoinWithinTheTimeoutGetsACopyOfTheNewestSeed) {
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

// Before the first key there is nothing to hand out: the pass that taking
// the lead forces keys the participant.
TEST_F(LegacyMeetingKeyManagerTest, JoinWithinTheTimeoutAndNoSeedGetsNothing) {
  PassNow();
  EXPECT_EQ(NewParticipant(), nullptr);
  EXPECT_EQ(env.rekeyer.passes(), 1);
  EXPECT_THAT(LoggedMessages(env.user.logger, "MeetingKeyManager", "GetSKSForNewParticipant"),
              Contains("no seed held from 0 up to 0"));
}

// A box names its generation unsigned: each key boxed past the newest
// signed one lets the numbering on by one key, never to the generation a
// box ahead names, and a generation held already is never made again. A
// join gets the signed key or one this lead made: a key older than the
// signed one, or another leader's later one, is handed to nobody.
TEST_F(LegacyMeetingKeyManagerTest, BoxesNumberAKeyOnlyAsFarAsKeysWereSeenMade) {
  struct Row {
    const char* name;
    std::vector<std::uint32_t> boxed;
    std::uint32_t named;
    std::uint32_t joined;
    std::uint32_t made;
  };
  PassNow();
  for (Row const& row : {
           Row{"AKeyAhead", {1, 12}, 1, 1, 2},
           Row{"AtTheEdgeOfReach", {1, 17}, 1, 1, 2},
           Row{"OneAheadOfTheList", {1, 2}, 1, 1, 3},
           Row{"AListThreeBehind", {1, 2, 3, 4}, 1, 1, 5},
           Row{"AListBehindAndABoxAhead", {2, 9}, 1, 0, 3},
           Row{"BoxedAgain", {1, 6, 6, 6}, 1, 1, 2},
           Row{"BeforeAnyList", {1, 6}, 0, 1, 2},
           Row{"TheNextOneBoxedAhead", {1, 3, 4}, 1, 1, 5},
           Row{"TheSignedKeyNeverBoxed", {1, 2}, 3, 0, 4},
       }) {
    SCOPED_TRACE(row.name);
    // Each row is a meeting of its own: no earlier row's "mkg".
    env.app.DropValues({"mkg"});
    SecretKeySeeds held{&env.user.gctx};
    KeyNumbering numbered{legacy_key_span};
    for (std::uint32_t const g : row.boxed) {
      if (!held.Holds(g)) held.Set(env.worker_ctx, g, SecretKeySeed::KeyGen(g), true);
      numbered.Boxed(g, row.named, MeetingParticipant{}, SeedChange::kStored);
    }
    LegacyMeetingKeyManager leader{&env.user.gctx, &env.app,   env.desc, env.me,
                                   env.rekey_ctl,  env.setter, held,     numbered};
    Seed const joined = env.NewParticipant(leader, row.named);
    EXPECT_EQ(joined ? joined->Generation() : 0, row.joined);
    Seed const made = env.FullRekey(leader, row.named);
    EXPECT_EQ(made->Generation(), row.made);
    // What this device made numbers on, past the box ahead too.
    EXPECT_EQ(env.NewParticipant(leader, row.named)->Seed(), made->Seed());
    EXPECT_EQ(env.FullRekey(leader, row.named)->Generation(), row.made + 1);
  }
  EXPECT_EQ(env.rekeyer.passes(), 1);
}

// A leader that took the lead over from a list lagging its predecessor's
// keys makes its own key past what that list numbers; the predecessor's
// later key it was boxed comes within reach once its own key is signed,
// yet a join still gets its own key, the one its list names.
TEST_F(LegacyMeetingKeyManagerTest, AJoinGetsTheKeyTheLeadersOwnListNames) {
  PassNow();
  SecretKeySeeds held{&env.user.gctx};
  KeyNumbering numbered{legacy_key_span};
  for (std::uint32_t const g : {3u, 5u}) {
    held.Set(env.worker_ctx, g, SecretKeySeed::KeyGen(g), true);
    numbered.Boxed(g, 3, MeetingParticipant{}, SeedChange::kStored);
  }
  LegacyMeetingKeyManager leader{&env.user.gctx, &env.app,   env.desc, env.me,
                                 env.rekey_ctl,  env.setter, held,     numbered};
  Seed const own = env.FullRekey(leader, 3);
  ASSERT_EQ(own->Generation(), 4u);
  Seed const joined = env.NewParticipant(leader, 4);
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(joined->Generation(), 4u);
  EXPECT_EQ(env.FullRekey(leader, 4)->Generation(), 6u);
}

}  // namespace
}  // namespace jexobase
