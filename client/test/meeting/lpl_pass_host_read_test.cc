// A leader's pass reads the key pack of a member its list names by a
// mapping alone. A read of it the host fails is the host's failure: the
// pass counts it towards no give-up, and the next pass reads it again and
// lists the member.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/participant_info_user.h"
#include "core/proto_bytes.h"
#include "meeting/lpl_leader_env.h"
#include "util/meeting_value_key.h"

namespace jexobase::testing {
namespace {

struct UnreadPack {
  const char* name;
  // Passes whose read of the pack the host fails before it answers.
  int failed;
  friend std::ostream& operator<<(std::ostream& os, UnreadPack const& row) {
    return os << row.name;
  }
};

class LplPassUnreadPackTest : public ::testing::TestWithParam<UnreadPack> {
 protected:
  // The host fails the next `count` reads of `key`.
  void failReads(std::string const& key, int count) {
    if (count == 0) return;
    le.env.app.BeforeNextRead(key, [this, key, count] {
      failReads(key, count - 1);
      throw std::runtime_error("the host's store is unavailable");
    });
  }
  void runPass() {
    le.pump.RunWhilePumping([&] {
      le.runner->WithLock([&](std::unique_lock<std::mutex>& lock) {
        le.runner->runPassLocked(le.worker_ctx, lock);
      });
    });
  }
  int failures() {
    return le.runner->Locked([](const lpl::State& state, auto&) { return state.hb_fails; });
  }

  LplLeaderEnv le;
};

TEST_P(LplPassUnreadPackTest, APassWhoseKeyPackReadTheHostFailsCountsForNoGiveUp) {
  const PKP::Hash hash = le.env.WriteValueAndMapping(le.env.a, le.env.PackOfA().Build());
  le.AddPending(
      {ParticipantInfoUser(UserID("user-of-a"), le.env.a, "", le.env.device_a.PublicSigningKeyHex(),
                           JBDeviceID(), IdentityVisibility(), IdentityInfo())});
  failReads(pkpHashToMeetingValueKey(hash), GetParam().failed);
  for (int pass = 0; pass < GetParam().failed; ++pass) {
    runPass();
    EXPECT_EQ(failures(), 0) << "after pass " << pass;
  }
  runPass();
  EXPECT_EQ(failures(), 0);
  const auto links = le.WrittenLinks();
  ASSERT_FALSE(links.empty());
  ASSERT_EQ(links.back().link.state().keyed_size(), 1);
  EXPECT_EQ(links.back().link.state().keyed(0).key_pack_hash(), hashToProtoBytes(hash));
}

// Once; past the ten failures a give-up counts; past a hundred passes.
INSTANTIATE_TEST_SUITE_P(Reads, LplPassUnreadPackTest,
                         ::testing::Values(UnreadPack{"FailedOnce", 1},
                                           UnreadPack{"FailedPastTheGiveUpsCount", 12},
                                           UnreadPack{"FailedForAHundredPasses", 100}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase::testing
