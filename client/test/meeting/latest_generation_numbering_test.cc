// Both key managers on a leader that takes over: a rekey pass numbers past
// the "mkg" an earlier leader published, within reach of the signed list.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "meeting/key_manager_env.h"
#include "meeting/key_numbering.h"
#include "meeting/legacy_meeting_key_manager.h"
#include "meeting/meeting_key_manager.h"
#include "meeting/ratchet.h"
#include "meeting/secret_key_seeds.h"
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
// a box could reach past the signed list; bytes that are no generation
// count as none, while a read that fails fails the pass, which is retried.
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
  };
  const auto mkg = KeyManagerEnv::LatestGenerationBytes;
  for (Row const& row : {
           Row{"LegacyAbsent", false, {}, 3, 4},
           Row{"LegacyBehindTheList", false, mkg(2), 3, 4},
           Row{"LegacyKeysAheadOfTheList", false, mkg(6), 3, 7},
           Row{"LegacyAtTheEdgeOfReach", false, mkg(19), 3, 20},
           Row{"LegacyJustBeyondReach", false, mkg(20), 3, 4,
               "not numbering from \"mkg\" 20: too far beyond the signed 3"},
           Row{"LegacyTheLastGeneration", false, mkg(0xFFFFFFFF), 0xFFFFFFF0, 0xFFFFFFF1,
               "not numbering from \"mkg\" 4294967295"},
           Row{"LegacyNotAGeneration",
               false,
               {0x01, 0xFF},
               3,
               4,
               "failed to parse MeetingValueStore (using 0 for msm_gen): value.size(): 1"},
           Row{"LegacyTheReadFails", false, mkg(6), 3, 0, nullptr, true},
           Row{"RatchetAbsent", true, {}, 0x300, 0x400},
           Row{"RatchetBehindTheList", true, mkg(0x205), 0x300, 0x400},
           Row{"RatchetAStepOfTheSignedKey", true, mkg(0x3a0), 0x300, 0x400},
           Row{"RatchetKeysAheadOfTheList", true, mkg(0x605), 0x300, 0x700},
           Row{"RatchetAtTheEdgeOfReach", true, mkg(0x13ff), 0x300, 0x1400},
           Row{"RatchetJustBeyondReach", true, mkg(0x1400), 0x300, 0x400,
               "not numbering from \"mkg\" 5120: too far beyond the signed 768"},
           Row{"RatchetTheLastFullKey", true, mkg(0xffffff05), 0xfffffe00, 0xffffff00,
               "not numbering from \"mkg\" 4294967045"},
           Row{"RatchetNotAGeneration",
               true,
               {0x01, 0xFF},
               0x300,
               0x400,
               "failed to parse MeetingValueStore (using 0 for msm_gen): value.size(): 1"},
           Row{"RatchetTheReadFails", true, mkg(0x605), 0x300, 0, nullptr, true},
       }) {
    SCOPED_TRACE(row.name);
    KeyManagerEnv env;
    if (!row.stored.empty()) env.app.PutValue("mkg", row.stored);
    if (row.read_fails) {
      env.app.BeforeNextRead("mkg", [] { throw std::runtime_error("the host is shutting down"); });
    }
    Leader leader(env, row.ratchet);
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
// that begins again reads it again.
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
  };
  for (const Row& row : {
           Row{"Legacy", false, 3, mkg(7), 5, 8},
           Row{"Ratchet", true, 0x300, mkg(0x605), 0x500, 0x700},
       }) {
    SCOPED_TRACE(row.name);
    KeyManagerEnv env;
    Leader leader(env, row.ratchet);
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
