// Both key managers on a leader that takes over: a rekey pass numbers past
// the "mkg" an earlier leader published, within reach of the signed list.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "api/meeting_participant.h"
#include "meeting/key_manager_env.h"
#include "meeting/key_numbering.h"
#include "meeting/legacy_meeting_key_manager.h"
#include "meeting/meeting_key_manager.h"
#include "meeting/ratchet.h"
#include "meeting/secret_key_seeds.h"
#include "meeting/seed_change.h"
#include "support/logged_messages.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::KeyManagerEnv;
using testing::LoggedMessages;
using Bytes = std::vector<std::uint8_t>;

// A leader of either scheme that holds no seed yet, with its own numbering.
struct Leader {
  Leader(KeyManagerEnv& env, bool ratchet)
      : seeds(&env.user.gctx), bag(&env.user.gctx), numbering(keySpanOf(ratchet)) {
    if (ratchet) {
      manager = std::make_unique<MeetingKeyManager>(&env.user.gctx, &env.app, env.desc, env.me,
                                                    env.rekey_ctl, env.setter, bag, numbering);
    } else {
      manager = std::make_unique<LegacyMeetingKeyManager>(
          &env.user.gctx, &env.app, env.desc, env.me, env.rekey_ctl, env.setter, seeds, numbering);
    }
  }

  SecretKeySeeds seeds;
  SecretKeySeedBag bag;
  KeyNumbering numbering;
  std::unique_ptr<IMeetingKeyManager> manager;
};

// An earlier leader's "mkg" names the newest key it made: a new leader
// numbers past it, so that a key whose box it never got is not made again
// with another value. Anybody can write "mkg", so it counts only as far as
// the numbering reaches past the signed list, one key per box taken: a key
// numbered further is one the next leader, counting the same boxes, falls
// short of. Bytes that are no generation count as none, while a read that
// fails fails the pass, which is retried.
TEST(MeetingKeyManagersTest, PassesNumberPastTheStoredLatestGenerationWithinReach) {
  struct Row {
    const char* name;
    bool ratchet;
    // The host's bytes of "mkg"; empty when absent.
    Bytes stored;
    std::uint32_t named;
    // 0: the pass fails, "mkg" unread.
    std::uint32_t made;
    const char* logged = nullptr;
    bool read_fails = false;
    // Boxes taken of keys past the signed list, their seeds not held.
    std::vector<std::uint32_t> boxed = {};
  };
  const auto mkg = KeyManagerEnv::LatestGenerationBytes;
  for (Row const& row : {
           Row{"LegacyAbsent", false, {}, 3, 4},
           Row{"LegacyBehindTheList", false, mkg(2), 3, 4},
           Row{"LegacyAKeyAheadOfTheList", false, mkg(4), 3, 4,
               "refused \"mkg\": 4 is past the keys numbered from the signed 3"},
           Row{"LegacyAsFarAsTheBoxes", false, mkg(5), 3, 6, nullptr, false, {10, 12}},
           Row{"LegacyJustPastTheBoxes",
               false,
               mkg(5),
               3,
               4,
               "refused \"mkg\": 5 is past the keys numbered from the signed 3",
               false,
               {10}},
           Row{"LegacyFarAhead", false, mkg(20), 3, 4,
               "refused \"mkg\": 20 is past the keys numbered from the signed 3"},
           Row{"LegacyTheLastGeneration", false, mkg(0xFFFFFFFF), 0xFFFFFFF0, 0xFFFFFFF1,
               "refused \"mkg\": 4294967295 is of no key another key can follow"},
           Row{"LegacyNotAGeneration",
               false,
               {0x01, 0xFF},
               3,
               4,
               "refused \"mkg\": 1 bytes that are no generation"},
           Row{"LegacyTheReadFails", false, mkg(6), 3, 0, nullptr, true},
           Row{"RatchetAbsent", true, {}, 0x300, 0x400},
           Row{"RatchetBehindTheList", true, mkg(0x205), 0x300, 0x400},
           Row{"RatchetAStepOfTheSignedKey", true, mkg(0x3a0), 0x300, 0x400},
           Row{"RatchetAKeyAheadOfTheList", true, mkg(0x405), 0x300, 0x400,
               "refused \"mkg\": 1029 is past the keys numbered from the signed 768"},
           Row{"RatchetAsFarAsTheBoxes",
               true,
               mkg(0x5ff),
               0x300,
               0x600,
               nullptr,
               false,
               {0x900, 0xb00}},
           Row{"RatchetJustPastTheBoxes",
               true,
               mkg(0x505),
               0x300,
               0x400,
               "refused \"mkg\": 1285 is past the keys numbered from the signed 768",
               false,
               {0x900}},
           Row{"RatchetFarAhead", true, mkg(0x1400), 0x300, 0x400,
               "refused \"mkg\": 5120 is past the keys numbered from the signed 768"},
           Row{"RatchetTheLastFullKey", true, mkg(0xffffff05), 0xfffffe00, 0xffffff00,
               "refused \"mkg\": 4294967045 is of no key another key can follow"},
           Row{"RatchetNotAGeneration",
               true,
               {0x01, 0xFF},
               0x300,
               0x400,
               "refused \"mkg\": 1 bytes that are no generation"},
           Row{"RatchetTheReadFails", true, mkg(0x605), 0x300, 0, nullptr, true},
       }) {
    SCOPED_TRACE(row.name);
    KeyManagerEnv env;
    if (!row.stored.empty()) env.app.PutValue("mkg", row.stored);
    if (row.read_fails) {
      env.app.BeforeNextRead("mkg", [] { throw std::runtime_error("the host is shutting down"); });
    }
    Leader leader(env, row.ratchet);
    for (std::uint32_t g : row.boxed) {
      leader.numbering.Boxed(g, row.named, MeetingParticipant{}, SeedChange::kStored);
    }
    if (row.made == 0) {
      EXPECT_ANY_THROW(env.FullRekey(*leader.manager, row.named));
      EXPECT_EQ(env.StoredLatestGeneration(), row.stored);
      continue;
    }
    EXPECT_EQ(env.FullRekey(*leader.manager, row.named)->Generation(), row.made);
    EXPECT_EQ(env.StoredLatestGeneration(), mkg(row.made));
    if (row.logged != nullptr) {
      EXPECT_THAT(LoggedMessages(env.user.logger, "MeetingKeyManager", "WithinReach"),
                  Contains(HasSubstr(row.logged)));
    }
  }
}

// Once a leader made a key of its lead, "mkg" is its own to write: one that
// names a later key is nobody's it follows, and numbering past it would
// make a key its successor, reading an older "mkg", numbers below. A lead
// that begins again reads it again, as far as the boxes taken reach.
TEST(MeetingKeyManagersTest, WithinItsLeadAKeyOfItsOwnNumbersPastNoMkg) {
  const auto mkg = KeyManagerEnv::LatestGenerationBytes;
  struct Row {
    const char* name;
    bool ratchet;
    std::uint32_t named;
    // "mkg" written after the leader's first key, and what each pass makes:
    // in the same lead, then after the host named the leader again.
    Bytes rewritten;
    std::uint32_t made_in_lead;
    std::uint32_t made_in_next_lead;
    // Boxes taken of keys past the signed list, their seeds not held.
    std::vector<std::uint32_t> boxed = {};
  };
  for (const Row& row : {
           Row{"Legacy", false, 3, mkg(6), 5, 7, {10, 11, 12}},
           Row{"Ratchet", true, 0x300, mkg(0x605), 0x500, 0x700, {0x900, 0xa00, 0xb00}},
       }) {
    SCOPED_TRACE(row.name);
    KeyManagerEnv env;
    Leader leader(env, row.ratchet);
    for (std::uint32_t g : row.boxed) {
      leader.numbering.Boxed(g, row.named, MeetingParticipant{}, SeedChange::kStored);
    }
    const std::uint32_t first = env.FullRekey(*leader.manager, row.named)->Generation();
    env.app.PutValue("mkg", row.rewritten);
    EXPECT_EQ(env.FullRekey(*leader.manager, first)->Generation(), row.made_in_lead);
    env.app.PutValue("mkg", row.rewritten);
    leader.numbering.LeadChanged();
    EXPECT_EQ(env.FullRekey(*leader.manager, row.made_in_lead)->Generation(),
              row.made_in_next_lead);
  }
}

}  // namespace
}  // namespace jexobase
