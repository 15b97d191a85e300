// The ratcheting key manager on the leader: which seed a newly keyed
// participant gets, the full keys of rekey passes, and "mkg" as the host
// stores it, through the confirmed setter and the host's echoes.

#include "meeting/meeting_key_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/protocol_constants.h"
#include "core/secret_key_seed_not_found_exception.h"
#include "meeting/key_manager_env.h"
#include "meeting/key_numbering.h"
#include "meeting/ratchet.h"
#include "meeting/seed_change.h"
#include "support/civil_steps.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::KeyManagerEnv;
using testing::LoggedMessages;
using testing_util::ThrowsInternalError;
using Bytes = std::vector<std::uint8_t>;
using Seed = std::shared_ptr<const SecretKeySeed>;

class MeetingKeyManagerTest : public ::testing::Test {
 protected:
  Seed NewParticipant() { return env.NewParticipant(manager); }
  Seed FullRekey(std::uint32_t named = 0) { return env.FullRekey(manager, named); }
  // The pass of the last full key announced it and ended.
  void EndPass() { manager.EndFullRekeyRollout(env.worker_ctx, true); }
  static std::uint32_t GenerationOf(const Seed& seed) { return seed->Generation(); }
  // The leader followed boxed this device `seed` while the lists named
  // `named`.
  void Boxed(const SecretKeySeed& seed, std::uint32_t named = 0) {
    numbering.Boxed(seed.Generation(), named, MeetingParticipant{},
                    bag.Upsert(env.worker_ctx, seed));
  }

  KeyManagerEnv env;
  SecretKeySeedBag bag{&env.user.gctx};
  KeyNumbering numbering{full_key_span};
  MeetingKeyManager manager{&env.user.gctx, &env.app,   env.desc, env.me,
                            env.rekey_ctl,  env.setter, bag,      numbering};
};

// A participant whose key pack arrives while the pass that made the first
// full key is still under way gets that key, the one the pass announces;
// once the pass is over, with no switch delay for a first key, the next
// one gets a ratchet step at once.
TEST_F(MeetingKeyManagerTest, FirstFullKeyIsPublishedAs256AndPendingUntilItsPassEnds) {
  Seed const first = FullRekey();
  EXPECT_EQ(GenerationOf(first), 256u);
  EXPECT_EQ(env.StoredLatestGeneration(), (Bytes{0x01, 0x08, 0x80, 0x02}));
  Seed const during = NewParticipant();
  EXPECT_EQ(GenerationOf(during), 256u);
  EXPECT_EQ(during->Seed(), first->Seed());
  EXPECT_EQ(env.StoredLatestGeneration(), (Bytes{0x01, 0x08, 0x80, 0x02}));
  EndPass();
  Seed const next = NewParticipant();
  EXPECT_EQ(GenerationOf(next), 257u);
  EXPECT_EQ(env.StoredLatestGeneration(), (Bytes{0x01, 0x08, 0x81, 0x02}));
}

// A later full key stays pending for as long as its pass takes, and then
// for the switch delay counted from the pass's end.
TEST_F(MeetingKeyManagerTest, LaterFullKeyIsPendingThroughASlowPassAndTheSwitchDelay) {
  FullRekey();
  EndPass();
  Seed const full = FullRekey();
  EXPECT_EQ(GenerationOf(full), 512u);
  env.user.clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(GenerationOf(NewParticipant()), 512u);
  EndPass();
  env.user.clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(GenerationOf(NewParticipant()), 512u);
  env.user.clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(GenerationOf(NewParticipant()), 513u);
}

// A step of the civil clock (a time server's correction) moves no switch
// delay: set back an hour, the full key would stay pending an hour longer;
// set forward, its delay would end at once.
class MeetingKeyManagerCivilStepTest : public MeetingKeyManagerTest,
                                       public ::testing::WithParamInterface<int> {};

TEST_P(MeetingKeyManagerCivilStepTest, AStepOfTheCivilClockMovesNoSwitchDelay) {
  FullRekey();
  EndPass();
  FullRekey();
  EndPass();
  env.user.clock.StepCivilTime(std::chrono::hours(GetParam()));
  env.user.clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(GenerationOf(NewParticipant()), 512u) << "the step ended the switch delay early";
  env.user.clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(GenerationOf(NewParticipant()), 513u) << "the step put the switch delay off";
}

INSTANTIATE_TEST_SUITE_P(BackOrForward, MeetingKeyManagerCivilStepTest, testing::CivilSteps(),
                         testing::CivilStepName);

TEST_F(MeetingKeyManagerTest, WorkedSequenceOfStepsFullKeysAndTheForcedPass) {
  Seed const base = FullRekey();
  EndPass();
  EXPECT_EQ(GenerationOf(NewParticipant()), 257u);
  Seed const second = NewParticipant();
  EXPECT_EQ(GenerationOf(second), 258u);
  EXPECT_EQ(env.StoredLatestGeneration(), KeyManagerEnv::LatestGenerationBytes(258));
  EXPECT_EQ(second->Seed(), bag.GetAndRemember(env.worker_ctx, 258)->Seed());

  // A leave schedules a pass; the pass makes 512, pending for 2 s.
  manager.OnParticipantLeft(env.worker_ctx);
  Seed const full = FullRekey();
  EndPass();
  EXPECT_EQ(GenerationOf(full), 512u);
  env.user.clock.Advance(std::chrono::milliseconds(1999));
  Seed const pending = NewParticipant();
  EXPECT_EQ(GenerationOf(pending), 512u);
  EXPECT_EQ(pending->Seed(), full->Seed());
  EXPECT_EQ(env.StoredLatestGeneration(), KeyManagerEnv::LatestGenerationBytes(512));
  env.user.clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(GenerationOf(NewParticipant()), 513u);

  // At the last step of base 512 the participant gets nothing and a pass is
  // forced, which makes 768.
  env.rekey_ctl.Setup(env.worker_ctx);
  bag.GetAndRemember(env.worker_ctx, 767);
  EXPECT_EQ(NewParticipant(), nullptr);
  EXPECT_TRUE(env.rekeyer.WaitForPasses(1));
  EXPECT_EQ(env.StoredLatestGeneration(), KeyManagerEnv::LatestGenerationBytes(513));
  EXPECT_EQ(GenerationOf(FullRekey()), 768u);
  EXPECT_EQ(env.StoredLatestGeneration(), (Bytes{0x01, 0x08, 0x80, 0x06}));
  EXPECT_THAT(LoggedMessages(env.user.logger, "MeetingKeyManager", "GetSKSForNewParticipant"),
              Contains("reached ratchet capacity; starting a full rekey."));
}

// "mkg" is anybody's to write: a step is numbered past the one it holds
// only within the full key of the newest seed held, as far as the boxes
// taken number past the signed list, so a newcomer gets no step the ones
// keyed before hold. A later full key it names within that reach cannot be
// stepped here: a pass is forced, and it numbers past that key. Past the
// reach it is no generation at all; nor does it step a seed of a key older
// than the signed one.
TEST_F(MeetingKeyManagerTest, AStepNumbersPastTheStoredStepOfItsFullKeyWithinReach) {
  struct Row {
    const char* name;
    std::uint32_t stored;
    // 0: nothing.
    std::uint32_t step;
    std::uint32_t full;
    // Set when a pass is forced, and logged so.
    const char* forced_for = nullptr;
    std::uint32_t named = 0;
    // A box taken of a later key whose seed is not held: the numbering
    // reaches one key further.
    std::uint32_t counted = 0;
  };
  env.rekey_ctl.Setup(env.worker_ctx);
  SecretKeySeed const received = SecretKeySeed::KeyGen(260);
  int forced = 0;
  for (Row const& row : {
           Row{"AStepAheadOfTheHeld", 300, 301, 512},
           Row{"AStepBehindTheHeld", 258, 261, 512},
           Row{"TheLastStep", 0x1ff, 0, 512, "reached ratchet capacity; starting a full rekey."},
           Row{"ALaterFullKey", 600, 0, 768,
               "\"mkg\" 0x00000258 names a full key after the newest held, 0x00000104; "
               "starting a full rekey.",
               0, 0x900},
           Row{"ALaterFullKeyPastTheBoxes", 600, 261, 512},
           Row{"OutOfReach", 0xffffff01u, 261, 512},
           Row{"TheLastGeneration", 0xffffffffu, 261, 512},
           // The held seed is of a key older than the signed one.
           Row{"AStepOfAKeyOlderThanTheSigned", 0x105, 0, 0x300, nullptr, 0x200},
       }) {
    SCOPED_TRACE(row.name);
    SecretKeySeedBag held{&env.user.gctx};
    KeyNumbering numbered{full_key_span};
    numbered.Boxed(received.Generation(), 0, MeetingParticipant{},
                   held.Upsert(env.worker_ctx, received));
    if (row.counted != 0) numbered.Boxed(row.counted, 0, MeetingParticipant{}, SeedChange::kStored);
    MeetingKeyManager leader{&env.user.gctx, &env.app,   env.desc, env.me,
                             env.rekey_ctl,  env.setter, held,     numbered};
    env.StoreLatestGeneration(row.stored);

    Seed const seed = env.NewParticipant(leader, row.named);
    if (row.forced_for != nullptr) {
      EXPECT_TRUE(env.rekeyer.WaitForPasses(++forced));
      EXPECT_THAT(LoggedMessages(env.user.logger, "MeetingKeyManager", "GetSKSForNewParticipant"),
                  Contains(row.forced_for));
    }
    if (row.step == 0) {
      EXPECT_EQ(seed, nullptr);
      EXPECT_EQ(env.StoredLatestGeneration(), KeyManagerEnv::LatestGenerationBytes(row.stored));
    } else {
      ASSERT_NE(seed, nullptr);
      EXPECT_EQ(GenerationOf(seed), row.step);
      SecretKeySeedBag derived{&env.user.gctx};
      derived.Upsert(env.worker_ctx, received);
      EXPECT_EQ(seed->Seed(), derived.GetAndRemember(env.worker_ctx, row.step)->Seed());
      EXPECT_EQ(env.StoredLatestGeneration(), KeyManagerEnv::LatestGenerationBytes(row.step));
    }
    EXPECT_EQ(GenerationOf(env.FullRekey(leader, row.named)), row.full);
  }
  EXPECT_EQ(env.rekeyer.passes(), forced);
}

// A leader whose list lags, or whose bag lacks a key its predecessor made,
// numbers above both: a generation made again with another seed would
// leave whoever holds the first on it.
TEST_F(MeetingKeyManagerTest, AFullKeyFollowsBothTheNewestSeedHeldAndTheNewestSigned) {
  struct Row {
    std::uint32_t held;
    std::uint32_t named;
    std::uint32_t made;
  };
  for (Row const row : {Row{0x103, 0x300, 0x400}, Row{0x200, 0x105, 0x300},
                        Row{0x2ff, 0x2ff, 0x300}, Row{0x105, 0, 0x200}}) {
    // Each row is a meeting of its own: no earlier row's "mkg".
    env.app.DropValues({"mkg"});
    SecretKeySeedBag held{&env.user.gctx};
    KeyNumbering boxed{full_key_span};
    boxed.Boxed(row.held, 0, MeetingParticipant{},
                held.Upsert(env.worker_ctx, SecretKeySeed::KeyGen(row.held)));
    MeetingKeyManager leader{&env.user.gctx, &env.app,   env.desc, env.me,
                             env.rekey_ctl,  env.setter, held,     boxed};
    EXPECT_EQ(GenerationOf(env.FullRekey(leader, row.named)), row.made)
        << std::hex << row.held << " held, " << row.named << " signed";
  }
}

TEST_F(MeetingKeyManagerTest, TheLastFullRekeyHasNoSuccessor) {
  bag.Upsert(env.worker_ctx, SecretKeySeed::KeyGen(0xffffff00));
  env.StoreLatestGeneration(0xffffff00);
  EXPECT_THAT(
      [&] { FullRekey(0xffffff00); },
      ThrowsInternalError<InternalError>(1, 101, "no full generation left after 0xffffff00"));
  EXPECT_EQ(env.StoredLatestGeneration(), KeyManagerEnv::LatestGenerationBytes(0xffffff00));
}

// The leader's first full rekey is already due and keys the participant; a
// second forced pass would only make another full key at once.
// A lead that ended while the key was made gets no "mkg" of it, a step or
// a full key: the key is handed to nobody, and nothing of it is kept (a
// step remembered would be numbered past, a full key's seed replaced by
// the next leader's); the next pass of a lead held writes as before.
TEST_F(MeetingKeyManagerTest, ALeadThatEndedWritesNoLatestGeneration) {
  FullRekey();
  EndPass();
  const Bytes stored = env.StoredLatestGeneration();
  env.leading = false;
  EXPECT_EQ(NewParticipant(), nullptr);
  EXPECT_EQ(FullRekey(), nullptr);
  manager.EndFullRekeyRollout(env.worker_ctx, false);
  EXPECT_EQ(env.StoredLatestGeneration(), stored);
  EXPECT_EQ(GenerationOf(bag.GetNewestUpTo(0xffffffff)), 256u) << "a seed of the ended lead kept";
  env.leading = true;
  Seed const next = NewParticipant();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(env.StoredLatestGeneration(), KeyManagerEnv::LatestGenerationBytes(GenerationOf(next)));
}

// The host names a leader again while a pass numbers its key (at its read
// of "mkg"), this device in the end: the key, never written, is of the lead
// that ended, so the lead that follows does not count it as one it made; a
// stranger's "mkg" naming it moves that lead to nothing.
TEST_F(MeetingKeyManagerTest, AKeyNumberedAsItsLeadEndsCountsInNoLaterLead) {
  FullRekey();
  EndPass();
  const struct {
    const char* name;
    std::function<Seed()> pass;
    std::uint32_t numbered;
  } passes[] = {
      {"a step", [&] { return NewParticipant(); }, 257},
      {"a full key", [&] { return FullRekey(); }, 512},
  };
  for (const auto& pass : passes) {
    SCOPED_TRACE(pass.name);
    env.app.BeforeNextRead(kMeetingValueLatestGenerationKey, [&] {
      numbering.LeadChanged();
      env.leading = false;
    });
    EXPECT_EQ(pass.pass(), nullptr);
    manager.EndFullRekeyRollout(env.worker_ctx, false);
    EXPECT_FALSE(numbering.MadeInLead(pass.numbered));
    env.leading = true;
  }
}

TEST_F(MeetingKeyManagerTest, BeforeTheFirstFullKeyAParticipantGetsNothingAndNoExtraPass) {
  env.rekey_ctl.Setup(env.worker_ctx);
  EXPECT_EQ(NewParticipant(), nullptr);
  EXPECT_EQ(env.rekeyer.passes(), 0);
  EXPECT_THAT(env.StoredLatestGeneration(), IsEmpty());
  EXPECT_THAT(LoggedMessages(env.user.logger, "MeetingKeyManager", "GetSKSForNewParticipant"),
              Contains("no seed held from 0x00000000 up to 0x000000ff"));
  EXPECT_THAT(LoggedMessages(env.user.logger, "MeetingKeyManager", "GetSKSForNewParticipant"),
              Contains("no full generation yet; the first full rekey keys the participant."));

  EXPECT_EQ(GenerationOf(FullRekey()), 256u);
}

TEST_F(MeetingKeyManagerTest, FullKeyAfterTheLastStepIsTheNextBaseAndPending) {
  Boxed(SecretKeySeed::KeyGen(511));
  Seed const full = FullRekey();
  EXPECT_EQ(GenerationOf(full), 512u);
  EXPECT_EQ(GenerationOf(NewParticipant()), 512u);
  EXPECT_EQ(env.StoredLatestGeneration(), KeyManagerEnv::LatestGenerationBytes(512));
  EXPECT_THAT(LoggedMessages(env.user.logger, "MeetingKeyManager", "GetNextFullRekeySKS"),
              ElementsAre("returning full rekey key: 0x00000200"));
}

// A leader of a meeting of its own (no earlier row's "mkg") that took
// boxes of `boxed` while the signed lists named `named`.
struct BoxedLeader {
  BoxedLeader(KeyManagerEnv& env, const std::vector<std::uint32_t>& boxed, std::uint32_t named)
      : held(&env.user.gctx),
        manager(&env.user.gctx, &env.app, env.desc, env.me, env.rekey_ctl, env.setter, held,
                numbered) {
    env.app.DropValues({"mkg"});
    for (std::uint32_t const g : boxed) {
      numbered.Boxed(g, named, MeetingParticipant{},
                     held.Upsert(env.worker_ctx, SecretKeySeed::KeyGen(g)));
    }
  }

  SecretKeySeedBag held;
  KeyNumbering numbered{full_key_span};
  MeetingKeyManager manager;
};

// A box names its generation unsigned: each full key boxed past the newest
// signed one lets the numbering on by one full key, never to the generation
// a box far ahead names. Boxes of keys the leader really made while its
// list lagged (heartbeats overwritten, a leader that led before) are all
// numbered past, whichever leader boxed them. A step is only ever of the
// signed key, numbering on within it from a seed derived of it; a full key
// older or later than the signed one is stepped for nobody (step 0: none,
// and no pass forced, as the take-over's pass keys the newcomer).
TEST_F(MeetingKeyManagerTest, BoxesNumberAKeyOnlyAsFarAsFullKeysWereSeenMade) {
  struct Row {
    const char* name;
    std::vector<std::uint32_t> boxed;
    std::uint32_t named;
    std::uint32_t step;
    std::uint32_t full;
    std::uint32_t derived = 0;
  };
  for (Row const& row : {
           Row{"FiveFullKeysAhead", {0x100, 0x600}, 0x100, 0x101, 0x200},
           Row{"AtTheEdgeOfReach", {0x100, 0x1100}, 0x100, 0x101, 0x200},
           Row{"AStepFarAhead", {0x100, 0x605}, 0x100, 0x101, 0x200},
           Row{"OneFullKeyAheadOfTheList", {0x100, 0x200}, 0x100, 0x101, 0x300},
           Row{"AListThreeFullKeysBehind", {0x100, 0x200, 0x300, 0x403}, 0x100, 0x101, 0x500},
           Row{"AListBehindAndABoxFarAhead", {0x200, 0x900}, 0x100, 0, 0x300},
           Row{"BoxedAgain", {0x100, 0x600, 0x600, 0x600}, 0x100, 0x101, 0x200},
           Row{"BeforeAnyList", {0x100, 0x600}, 0, 0x101, 0x200},
           Row{"AStepDerivedFromTheSignedKey", {0x100}, 0x100, 0x106, 0x200, 0x105},
           Row{"TheSignedKeyNeverBoxed", {0x100, 0x200}, 0x300, 0, 0x400},
       }) {
    SCOPED_TRACE(row.name);
    BoxedLeader boxed(env, row.boxed, row.named);
    MeetingKeyManager& leader = boxed.manager;
    if (row.derived != 0) boxed.held.GetAndRemember(env.worker_ctx, row.derived);
    Seed const step = env.NewParticipant(leader, row.named);
    EXPECT_EQ(step ? GenerationOf(step) : 0, row.step);
    Seed const full = env.FullRekey(leader, row.named);
    EXPECT_EQ(GenerationOf(full), row.full);
    leader.EndFullRekeyRollout(env.worker_ctx, false);
    // Announced by no list, that key was boxed to nobody keyed: nobody is
    // stepped from it, and what this device made still numbers on, past
    // the box far ahead too.
    Seed const after = env.NewParticipant(leader, row.named);
    EXPECT_TRUE(!after || getBaseFullGeneration(GenerationOf(after)) != row.full);
    EXPECT_EQ(GenerationOf(env.FullRekey(leader, row.named)), row.full + full_gen_delta);
  }
}

// A leader that took the lead over from a list lagging its predecessor's
// keys makes its own full key past what that list lets it number; boxes of
// the predecessor's later keys come within reach only once its own key is
// signed. Its newcomers still get steps of its own key, the one its list
// names: a step of a later key in its bag is one no list of it named,
// refused by whoever made that key ("seed already held"), whose lists then
// judge everyone behind. Its next full key numbers past all it holds.
TEST_F(MeetingKeyManagerTest, ALeaderStepsOnlyTheKeyItsOwnListNames) {
  struct Row {
    const char* name;
    // Boxed while the signed list named took_over.
    std::vector<std::uint32_t> boxed;
    std::uint32_t took_over;
    std::uint32_t own;
    std::uint32_t step;
    std::uint32_t next_full;
  };
  for (Row const& row : {
           Row{"APredecessorsLaterKey", {0x300, 0x500}, 0x302, 0x400, 0x401, 0x600},
           Row{"APredecessorsStepOfALaterKey", {0x300, 0x501}, 0x302, 0x400, 0x401, 0x600},
       }) {
    SCOPED_TRACE(row.name);
    BoxedLeader boxed(env, row.boxed, row.took_over);
    MeetingKeyManager& leader = boxed.manager;
    Seed const own = env.FullRekey(leader, row.took_over);
    ASSERT_EQ(GenerationOf(own), row.own);
    leader.EndFullRekeyRollout(env.worker_ctx, true);
    env.user.clock.Advance(std::chrono::seconds(2));
    // Its own list now names its own key.
    Seed const step = env.NewParticipant(leader, row.own);
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(GenerationOf(step), row.step);
    SecretKeySeedBag derived{&env.user.gctx};
    derived.Upsert(env.worker_ctx, *own);
    EXPECT_TRUE(step->Seed() == derived.GetAndRemember(env.worker_ctx, row.step)->Seed())
        << "not a step of its own key";
    EXPECT_EQ(env.StoredLatestGeneration(), KeyManagerEnv::LatestGenerationBytes(row.step));
    EXPECT_EQ(GenerationOf(env.FullRekey(leader, row.step)), row.next_full);
    leader.EndFullRekeyRollout(env.worker_ctx, false);
  }
}

}  // namespace
}  // namespace jexobase
