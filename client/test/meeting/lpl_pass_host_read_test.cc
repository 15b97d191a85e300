// A leader's pass reads the key pack of a member its list names by a
// mapping alone. A read of it the host fails is the host's failure: the
// pass counts it towards no give-up, and the next pass reads it again and
// lists the member. The members whose packs were read are listed
// meanwhile: one unread pack holds no other change back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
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
  // Whether a second newcomer, whose pack reads, joins beside it.
  bool beside;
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

  // The key-pack hashes the written links list as keyed, in writing order.
  std::vector<std::string> listedKeyed() const {
    std::vector<std::string> listed;
    for (const auto& stored : le.WrittenLinks()) {
      for (const auto& member : stored.link.state().keyed())
        listed.push_back(member.key_pack_hash());
    }
    return listed;
  }
  static ParticipantInfoUser newcomer(const MeetingParticipant& participant, const char* uid,
                                      const DeviceKey& device) {
    return ParticipantInfoUser(UserID(uid), participant, "", device.PublicSigningKeyHex(),
                               JBDeviceID(), IdentityVisibility(), IdentityInfo());
  }

  LplLeaderEnv le;
};

TEST_P(LplPassUnreadPackTest, APassWhoseKeyPackReadTheHostFailsCountsForNoGiveUp) {
  const PKP::Hash hash = le.env.WriteValueAndMapping(le.env.a, le.env.PackOfA().Build());
  const std::string listed_a = hashToProtoBytes(hash);
  std::vector<ParticipantInfoUser> joining{newcomer(le.env.a, "user-of-a", le.env.device_a)};
  std::vector<std::string> listed_beside;
  if (GetParam().beside) {
    const PKP::Hash beside =
        le.env.WriteValueAndMapping(le.env.c, le.env.PackOf(le.env.c, le.env.device_c).Build());
    joining.push_back(newcomer(le.env.c, "user-of-c", le.env.device_c));
    listed_beside.push_back(hashToProtoBytes(beside));
  }
  le.AddPending(joining);
  failReads(pkpHashToMeetingValueKey(hash), GetParam().failed);
  // Followers hear the leader on meanwhile: each pass writes a heartbeat.
  std::uint32_t counter = 0;
  for (int pass = 0; pass < GetParam().failed; ++pass) {
    runPass();
    EXPECT_EQ(failures(), 0) << "after pass " << pass;
    EXPECT_EQ(listedKeyed(), listed_beside) << "after pass " << pass;
    EXPECT_GT(le.StoredHeartbeat().data().counter(), counter) << "after pass " << pass;
    counter = le.StoredHeartbeat().data().counter();
  }
  runPass();
  EXPECT_EQ(failures(), 0);
  listed_beside.push_back(listed_a);
  EXPECT_EQ(listedKeyed(), listed_beside);
}

// Once; past the ten failures a give-up counts; past a hundred passes; and
// each beside a newcomer whose pack reads, listed from the first pass on.
INSTANTIATE_TEST_SUITE_P(
    Reads, LplPassUnreadPackTest,
    ::testing::Values(UnreadPack{"FailedOnce", 1, false},
                      UnreadPack{"FailedPastTheGiveUpsCount", 12, false},
                      UnreadPack{"FailedForAHundredPasses", 100, false},
                      UnreadPack{"FailedOnceBesideAReadPack", 1, true},
                      UnreadPack{"FailedPastTheGiveUpsCountBesideAReadPack", 12, true},
                      UnreadPack{"FailedForAHundredPassesBesideAReadPack", 100, true}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase::testing
