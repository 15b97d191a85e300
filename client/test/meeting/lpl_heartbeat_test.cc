// A follower's checks of the leader's heartbeats: the chain of previous
// hashes, the annex and the signature, the counters and the key generation
// in use, and the application of a verified heartbeat to the list.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "client/meeting.pb.h"
#include "core/elapsed_time_exception.h"
#include "core/heartbeat_exception.h"
#include "core/hex.h"
#include "core/proto_bytes.h"
#include "core/protocol_constants.h"
#include "meeting/lpl_chain_env.h"
#include "meeting/lpl_leader_env.h"
#include "meeting/lpl_runner_env.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/woof/annex_digest.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::testing {
namespace {

using ::testing::_;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing_util::ThrowsHeartbeatException;

// The runner with its heartbeat checks run under its lock, as the worker
// runs them. Its worker works as usual unless the test stalls it.
class HeartbeatRunner : public OpenRunner {
 public:
  template <typename... Args>
  explicit HeartbeatRunner(Args&&... args) : OpenRunner(std::forward<Args>(args)...) {
    stalled = false;
  }

  void VerifyPrevHash(const std::shared_ptr<Context>& ctx, const client::LPLHeartbeat& hb) {
    WithLock([&](auto&) { verifyHeartbeatPrevHash(ctx, hb); });
  }
  void VerifySig(const lpl::LeaderInfo& li, const client::LPLHeartbeat& hb) {
    WithLock([&](auto&) { verifyHeartbeatSig(li, hb); });
  }
  // The checks that need no link, and the chain step taken as when the
  // update holds.
  void Verify(const std::shared_ptr<Context>& ctx, const lpl::LeaderInfo& li,
              const client::LPLHeartbeat& hb) {
    WithLock([&](auto&) { takeHeartbeatChainStep(verifyHeartbeat(ctx, li, hb)); });
  }
  // This device's lead, given up: the heartbeats it signed, the last one
  // the chain's reference, with the one break a leader change forgives.
  void Led(const std::vector<client::LPLHeartbeat>& own) {
    WithLock([&](auto&) {
      own_heartbeats_.Clear();
      for (const client::LPLHeartbeat& hb : own) own_heartbeats_.Signed(hb);
      verified_last_hb_ = verifiedLastHeartbeatInfo(own.back());
      hb_chain_failures_left_ = 1;
      is_leader_ = false;
      state_->t = own.back().data().counter();
      state_->has_t = true;
    });
  }
  lpl::ChainLinks Apply(
      const std::shared_ptr<Context>& ctx, const lpl::LeaderInfo& li,
      const client::LPLHeartbeat& hb,
      lpl::MonotonicTimestampOptions options = lpl::MonotonicTimestampOptions::Check) {
    return WithLock(
        [&](auto& lock) { return verifyAndApplyHeartbeat(ctx, li, hb, options, lock); });
  }
};

// The hash of the heartbeat the runner recorded, if any.
std::optional<std::array<std::uint8_t, 32>> recordedBy(OpenRunner& runner) {
  return runner.WithLock([&](auto&) -> std::optional<std::array<std::uint8_t, 32>> {
    if (!runner.verified_last_hb_) return std::nullopt;
    return runner.verified_last_hb_->get_hash();
  });
}

std::uint64_t failuresLeftOf(OpenRunner& runner) {
  return runner.WithLock([&](auto&) { return runner.hb_chain_failures_left_; });
}

// The leader the tests' heartbeats come from: its device key and entry, and
// the chain of heartbeats it has signed so far.
class TestLeader {
 public:
  // A leader of its own, with a fresh device key.
  explicit TestLeader(const lpl::Runner& runner) : TestLeader(runner, DeviceKey::KeyGen()) {}
  // The leader `info` describes, signing with `key`.
  TestLeader(const lpl::Runner& runner, lpl::LeaderInfo info, DeviceKey key)
      : runner_(runner), key_(std::move(key)), info_(std::move(info)) {}

  // The next heartbeat of the chain: the first carries the first-heartbeat
  // flag, every later one its predecessor's hash.
  client::LPLHeartbeat Next(std::uint32_t t, std::uint32_t mk_seqno = 0,
                            const std::string& tail = "") {
    client::LPLHeartbeatData data = Data(t, mk_seqno, tail);
    if (last_) {
      data.mutable_annex_1()->set_previous_heartbeat_hash(hashToProtoBytes(*last_));
    } else {
      data.mutable_annex_1()->set_first_heartbeat(true);
    }
    const client::LPLHeartbeat hb = Sign(data);
    last_ = WoofDigest(hb);
    return hb;
  }

  // Heartbeat data with an annex holding only the leader's clock, 10 s per
  // count (counters near the end of their range share clocks with low ones:
  // the 64-bit nanoseconds would overflow).
  static client::LPLHeartbeatData Data(std::uint32_t t, std::uint32_t mk_seqno = 0,
                                       const std::string& tail = "") {
    client::LPLHeartbeatData data;
    data.mutable_tail()->set_hash_text(tail);
    data.set_version(1);
    data.set_counter(t);
    data.set_key_sequence(mk_seqno);
    data.mutable_annex_1()->set_monotonic_time(static_cast<std::int64_t>(t % 100'000'000) *
                                               10'000'000'000);
    return data;
  }

  // `data` with its annex digest, signed by `signer`.
  client::LPLHeartbeat Sign(client::LPLHeartbeatData data) const { return Sign(data, key_); }
  client::LPLHeartbeat Sign(client::LPLHeartbeatData data, const DeviceKey& signer) const {
    storeAnnex1Digest(data);
    return SignAsIs(data, signer);
  }
  // `data` signed as it is.
  client::LPLHeartbeat SignAsIs(const client::LPLHeartbeatData& data,
                                const DeviceKey& signer) const {
    client::LPLHeartbeatSigMaterial material;
    *material.mutable_binding() = runner_.PopulateLPLBinding(info_);
    *material.mutable_data() = data;
    client::LPLHeartbeat hb;
    *hb.mutable_data() = data;
    hb.set_signature(
        containerToProtoBytes(signer.Sign(CtxStrLPLSigMaterial, WoofDigest(material))));
    return hb;
  }

  const lpl::LeaderInfo& info() const { return info_; }
  const DeviceKey& key() const { return key_; }

 private:
  TestLeader(const lpl::Runner& runner, const DeviceKey& key)
      : TestLeader(runner,
                   lpl::LeaderInfo(
                       LplRunnerEnv::EntryOf(MeetingParticipant{MeetingUserID{9}, 3, "hw-leader",
                                                                ParticipantProfile{}},
                                             "user-2", key),
                       key.PublicEncryptionKey(), key.PublicSigningKey()),
                   key) {}

  const lpl::Runner& runner_;
  DeviceKey key_;
  lpl::LeaderInfo info_;
  std::optional<std::array<std::uint8_t, 32>> last_;
};

HeartbeatFailureServerReason reason(int value) {
  return static_cast<HeartbeatFailureServerReason>(value);
}

// Matches a call that throws HeartbeatException with `value` and, after the
// class's prefix, `detail`.
auto ThrowsReason(int value, const std::string& detail) {
  return ThrowsHeartbeatException(value, "HeartbeatException: " + detail);
}

std::string hexOf(const client::LPLHeartbeat& hb) { return hexEncodeUnchecked(WoofDigest(hb)); }

class LplHeartbeatTest : public ::testing::Test {
 protected:
  LplHeartbeatTest() : runner(env.Start<HeartbeatRunner>()), leader(runner) {}

  std::vector<std::string> Logged() { return env.Logged("verifyHeartbeatPrevHash"); }
  std::shared_ptr<Context> ctx() { return env.worker_ctx; }

  LplRunnerEnv env;
  HeartbeatRunner& runner;
  TestLeader leader;
};

// ---- the chain of previous hashes ----

TEST_F(LplHeartbeatTest, TheFirstHeartbeatIsRecordedWhateverItsPreviousHash) {
  client::LPLHeartbeatData data = TestLeader::Data(1);
  data.mutable_annex_1()->set_previous_heartbeat_hash(std::string(32, '\x5a'));
  const client::LPLHeartbeat hb = leader.Sign(data);

  runner.Verify(ctx(), leader.info(), hb);
  EXPECT_EQ(recordedBy(runner), WoofDigest(hb));
  EXPECT_EQ(failuresLeftOf(runner), 1u);
  EXPECT_THAT(Logged(), Contains("no last hb info setting: " + hexOf(hb)));
}

TEST_F(LplHeartbeatTest, ASecondChainedHeartbeatEndsTheToleranceAndALaterBreakFails) {
  const client::LPLHeartbeat first = leader.Next(1);
  const client::LPLHeartbeat second = leader.Next(2);
  runner.Verify(ctx(), leader.info(), first);
  runner.Verify(ctx(), leader.info(), second);
  EXPECT_EQ(recordedBy(runner), WoofDigest(second));
  EXPECT_EQ(failuresLeftOf(runner), 0u);
  EXPECT_THAT(Logged(), Contains("setting normally: " + hexOf(second)));
  EXPECT_THAT(Logged(), Contains("verified_prev_hash: " + hexOf(first) +
                                 " hb_prev_hash: " + hexOf(first) + " hb_chain_failures_left_: 1"));

  client::LPLHeartbeatData broken = TestLeader::Data(3);
  broken.mutable_annex_1()->set_previous_heartbeat_hash(hashToProtoBytes(WoofDigest(first)));
  const std::string text = "invalid previous heartbeat hash (no chain failures left)";
  const client::LPLHeartbeat breaking = leader.Sign(broken);
  EXPECT_THAT([&] { runner.Verify(ctx(), leader.info(), breaking); }, ThrowsReason(23, text));
  // Signed and ahead, it is the chain's reference all the same.
  EXPECT_EQ(recordedBy(runner), WoofDigest(breaking));
  EXPECT_THAT(LoggedLevelsAndMessages(env.user.logger, "LPL", "verifyHeartbeatPrevHash"),
              Contains("E " + text + ": " + hexOf(second) + " != " + hexOf(first)));
}

// The break forgiven at a leader change restarts the record at the signed
// heartbeat that broke it: dropped instead, the next bootstrap would take
// whatever was stored under "hb" as the predecessor's list.
TEST_F(LplHeartbeatTest, ABreakBeforeAnyChainedHeartbeatRestartsTheRecordOnce) {
  runner.Verify(ctx(), leader.info(), leader.Next(1));
  client::LPLHeartbeatData stray = TestLeader::Data(2);
  stray.mutable_annex_1()->set_previous_heartbeat_hash(std::string(32, '\x01'));
  const client::LPLHeartbeat restart = leader.Sign(stray);
  runner.Verify(ctx(), leader.info(), restart);
  EXPECT_EQ(recordedBy(runner), WoofDigest(restart));
  EXPECT_EQ(failuresLeftOf(runner), 0u);

  // The chain goes on from the forgiven heartbeat, and breaks no more.
  client::LPLHeartbeatData next = TestLeader::Data(3);
  next.mutable_annex_1()->set_previous_heartbeat_hash(hashToProtoBytes(WoofDigest(restart)));
  const client::LPLHeartbeat chained = leader.Sign(next);
  runner.Verify(ctx(), leader.info(), chained);
  EXPECT_EQ(recordedBy(runner), WoofDigest(chained));
  stray.set_counter(4);
  EXPECT_THAT([&] { runner.Verify(ctx(), leader.info(), leader.Sign(stray)); },
              ThrowsReason(23, "invalid previous heartbeat hash (no chain failures left)"));
  EXPECT_EQ(failuresLeftOf(runner), 0u);
}

// A forgiven break restarts the record only at a fresh heartbeat: an older
// one of the leader's, carried again, would stand in for the one its next
// heartbeat names.
TEST_F(LplHeartbeatTest, AForgivenBreakRestartsTheRecordOnlyAtAFreshHeartbeat) {
  const client::LPLHeartbeat first = leader.Next(1);
  runner.Apply(ctx(), leader.info(), first);
  client::LPLHeartbeatData stray = TestLeader::Data(1);
  stray.mutable_annex_1()->set_previous_heartbeat_hash(std::string(32, '\x01'));
  EXPECT_THAT([&] { runner.Verify(ctx(), leader.info(), leader.Sign(stray)); },
              ThrowsReason(8, "expected t > 1, found 1"));
  EXPECT_EQ(recordedBy(runner), WoofDigest(first));
  EXPECT_EQ(failuresLeftOf(runner), 1u);

  stray.set_counter(2);
  const client::LPLHeartbeat fresh = leader.Sign(stray);
  runner.Verify(ctx(), leader.info(), fresh);
  EXPECT_EQ(recordedBy(runner), WoofDigest(fresh));
  EXPECT_EQ(failuresLeftOf(runner), 0u);
}

TEST_F(LplHeartbeatTest, AFirstHeartbeatFlagAfterOthersFailsAndKeepsTheRecord) {
  const client::LPLHeartbeat first = leader.Next(1);
  runner.Verify(ctx(), leader.info(), first);
  client::LPLHeartbeatData again = TestLeader::Data(2);
  again.mutable_annex_1()->set_first_heartbeat(true);
  EXPECT_THAT([&] { runner.Verify(ctx(), leader.info(), leader.Sign(again)); },
              ThrowsReason(23, "first heartbeat received after other heartbeats"));
  EXPECT_EQ(recordedBy(runner), WoofDigest(first));
  EXPECT_EQ(failuresLeftOf(runner), 1u);
}

TEST_F(LplHeartbeatTest, AHeartbeatWithoutPreviousHashIsAcceptedAsIs) {
  runner.Verify(ctx(), leader.info(), leader.Next(1));
  const client::LPLHeartbeat plain = leader.Sign(TestLeader::Data(2));
  runner.Verify(ctx(), leader.info(), plain);
  EXPECT_EQ(recordedBy(runner), WoofDigest(plain));
  EXPECT_EQ(failuresLeftOf(runner), 1u);
  EXPECT_THAT(Logged(), Contains("hb has no prev hash, accepting it: " + hexOf(plain)));
}

// ---- annex and signature ----

TEST_F(LplHeartbeatTest, TheAnnexMustMatchItsDigest) {
  const std::string text = "hash mismatch on V1 annex of LPLHeartbeatData";
  // An annex without its digest.
  const client::LPLHeartbeatData undigested = TestLeader::Data(1);
  EXPECT_THAT([&] { runner.VerifySig(leader.info(), leader.SignAsIs(undigested, leader.key())); },
              ThrowsReason(6, text));
  // A digest of another annex.
  client::LPLHeartbeatData edited = undigested;
  storeAnnex1Digest(edited);
  edited.mutable_annex_1()->set_monotonic_time(1);
  EXPECT_THAT([&] { runner.VerifySig(leader.info(), leader.SignAsIs(edited, leader.key())); },
              ThrowsReason(6, text));
  // A digest without an annex.
  client::LPLHeartbeatData digest_only;
  digest_only.set_spare_bytes(std::string(32, '\0'));
  EXPECT_THAT([&] { runner.VerifySig(leader.info(), leader.SignAsIs(digest_only, leader.key())); },
              ThrowsReason(6, text));
  // Neither: nothing to check.
  client::LPLHeartbeatData neither;
  neither.set_counter(1);
  runner.VerifySig(leader.info(), leader.SignAsIs(neither, leader.key()));
}

TEST_F(LplHeartbeatTest, ALeaderWithoutSigningKeyIsRefused) {
  lpl::LeaderInfo keyless = leader.info();
  keyless.signing_key.reset();
  EXPECT_THAT([&] { runner.VerifySig(keyless, leader.Next(1)); },
              ThrowsReason(22, "no leader signing key"));
}

TEST_F(LplHeartbeatTest, OnlyTheLeadersSignatureOverThisMeetingVerifies) {
  const client::LPLHeartbeat hb = leader.Next(1);
  runner.VerifySig(leader.info(), hb);

  const client::LPLHeartbeat by_other = leader.Sign(TestLeader::Data(1), DeviceKey::KeyGen());
  EXPECT_THROW(runner.VerifySig(leader.info(), by_other), jexobox::CryptoException);

  client::LPLHeartbeat edited = hb;
  edited.mutable_data()->set_counter(2);
  EXPECT_THROW(runner.VerifySig(leader.info(), edited), jexobox::CryptoException);

  // The binding names the leader: another participant with the same key
  // does not verify.
  lpl::LeaderInfo other = leader.info();
  other.leader = LplRunnerEnv::EntryOf(
      MeetingParticipant{MeetingUserID{9}, 4, "hw-leader", ParticipantProfile{}}, "user-2",
      leader.key());
  EXPECT_THROW(runner.VerifySig(other, hb), jexobox::CryptoException);
}

TEST_F(LplHeartbeatTest, TheSignatureIsItsFirst64BytesZeroFilled) {
  // Two signatures, one ending in a zero byte (its first 63 bytes filled up
  // are the same signature) and one that does not.
  std::optional<client::LPLHeartbeat> zero_ended;
  std::optional<client::LPLHeartbeat> other;
  for (std::uint32_t t = 1; !zero_ended || !other; ++t) {
    const client::LPLHeartbeat hb = leader.Sign(TestLeader::Data(t));
    (hb.signature().back() == '\0' ? zero_ended : other) = hb;
  }
  client::LPLHeartbeat cut = *zero_ended;
  cut.set_signature(zero_ended->signature().substr(0, 63));
  runner.VerifySig(leader.info(), cut);

  client::LPLHeartbeat longer = *other;
  longer.set_signature(other->signature() + "trailing");
  runner.VerifySig(leader.info(), longer);

  client::LPLHeartbeat short_other = *other;
  short_other.set_signature(other->signature().substr(0, 63));
  EXPECT_THROW(runner.VerifySig(leader.info(), short_other), jexobox::CryptoException);
}

TEST(LplHeartbeatInteropTest, ALeadingRunnersHeartbeatVerifiesAtAFollower) {
  LplLeaderEnv le;
  le.AddPending(le.KeyedUsers(2));
  le.Broadcast();
  const client::LPLHeartbeat published = le.StoredHeartbeat();

  LplRunnerEnv env;
  env.desc = le.meeting;
  HeartbeatRunner& follower = env.Start<HeartbeatRunner>();
  follower.VerifySig(le.leader, published);

  LplRunnerEnv elsewhere;
  elsewhere.desc.meeting_uuid = le.meeting.meeting_uuid + "-other";
  HeartbeatRunner& stranger = elsewhere.Start<HeartbeatRunner>();
  EXPECT_THROW(stranger.VerifySig(le.leader, published), jexobox::CryptoException);
}

// ---- counters and the generation in use ----

struct CounterCase {
  bool leader;
  std::uint32_t state_t, hb_t, state_mk, hb_mk;
  int reason;  // 0: accepted
  std::string message;
  // false: the state has applied no heartbeat yet.
  bool has_t = true;
};

TEST_F(LplHeartbeatTest, CountersMayNotMoveBackwards) {
  constexpr std::uint32_t kEnd = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint32_t kHalf = std::uint32_t{1} << 31;
  const std::vector<CounterCase> cases = {
      {true, 5, 5, 3, 3, 0, ""},
      {true, 5, 6, 3, 4, 0, ""},
      {true, 5, 4, 3, 3, 7, "expected t >= 5, found 4"},
      {true, 5, 5, 0x30, 0x2f, 10, "expected mk_seqno >= 0x00000030, found 0x0000002f"},
      {false, 5, 6, 3, 3, 0, ""},
      {false, 5, 5, 3, 3, 8, "expected t > 5, found 5"},
      {false, 5, 4, 3, 3, 8, "expected t > 5, found 4"},
      {false, 5, 6, 0x30, 0x2f, 10, "expected mk_seqno >= 0x00000030, found 0x0000002f"},
      // Past its end the counter starts again at 0, which is ahead.
      {true, kEnd, 0, 3, 3, 0, ""},
      {false, kEnd, 0, 3, 3, 0, ""},
      {false, kEnd, 5, 3, 3, 0, ""},
      {false, 5, 5 + kHalf - 1, 3, 3, 0, ""},
      // Just behind across the end is behind, not far ahead.
      {true, 2, kEnd, 3, 3, 7, "expected t >= 2, found 4294967295"},
      {false, 2, kEnd, 3, 3, 8, "expected t > 2, found 4294967295"},
      {false, 0, kEnd, 3, 3, 8, "expected t > 0, found 4294967295"},
      // Half the range apart, neither is ahead.
      {true, 5, 5 + kHalf, 3, 3, 7, "expected t >= 5, found 2147483653"},
      {false, 5, 5 + kHalf, 3, 3, 8, "expected t > 5, found 2147483653"},
      {false, kHalf + 5, 5, 3, 3, 8, "expected t > 2147483653, found 5"},
      // A state that has applied nothing holds no counter to be behind.
      {false, 0, kEnd, 3, 3, 0, "", false},
      {false, 0, kHalf, 3, 3, 0, "", false},
  };
  for (const CounterCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.state_t) + " -> " + std::to_string(c.hb_t) + ": " +
                 (c.message.empty() ? "accepted" : c.message));
    runner.WithLock([&](auto&) {
      // Each case on its own: a refused heartbeat becomes no reference.
      runner.verified_last_hb_.reset();
      runner.is_leader_ = c.leader;
      runner.state_->t = c.state_t;
      runner.state_->has_t = c.has_t;
      runner.state_->mk_seqno = c.state_mk;
    });
    const client::LPLHeartbeat hb = leader.Next(c.hb_t, c.hb_mk);
    if (c.reason == 0) {
      runner.Verify(ctx(), leader.info(), hb);
    } else {
      EXPECT_THAT([&] { runner.Verify(ctx(), leader.info(), hb); },
                  ThrowsReason(c.reason, c.message));
    }
    // Only a heartbeat taken becomes the chain's reference.
    EXPECT_EQ(recordedBy(runner), c.reason == 0 ? std::optional(WoofDigest(hb)) : std::nullopt);
  }
}

struct InUseCase {
  bool ratchet;
  std::uint32_t in_use, hb_mk;
  int reason;  // 0: accepted
  std::string message;
};

TEST_F(LplHeartbeatTest, AFollowersListMayLagTheGenerationInUseByOneStep) {
  const std::vector<InUseCase> cases = {
      // No list lags a generation in use below the lag.
      {false, 0, 0, 0, ""},
      {true, 0x05, 0, 0, ""},
      {false, 0, 1, 12,
       "(in-use check, in-use behind) expected mk_seqno <= 0x00000000, found 0x00000001"},
      {false, 0x300, 0x2ff, 0, ""},
      {false, 0x300, 0x300, 0, ""},
      {false, 0x300, 0x2fe, 11,
       "(in-use check, LPL behind) expected mk_seqno >= 0x00000300, found 0x000002fe"},
      {false, 0x300, 0x301, 12,
       "(in-use check, in-use behind) expected mk_seqno <= 0x00000300, found 0x00000301"},
      {true, 0x305, 0x2ff, 0, ""},
      {true, 0x305, 0x3ff, 0, ""},
      {true, 0x305, 0x1ff, 11,
       "(in-use check, LPL behind) expected mk_seqno >= 0x00000300, found 0x00000100"},
      {true, 0x305, 0x400, 12,
       "(in-use check, in-use behind) expected mk_seqno <= 0x00000300, found 0x00000400"},
  };
  std::uint32_t t = 0;
  for (const InUseCase& c : cases) {
    SCOPED_TRACE((c.ratchet ? "ratchet, in use " : "in use ") + std::to_string(c.in_use) +
                 ", mk_seqno " + std::to_string(c.hb_mk));
    env.flags.ratchet.setForTest(c.ratchet);
    runner.WithLock([&](auto&) {
      // Each case on its own: a refused heartbeat becomes no reference.
      runner.verified_last_hb_.reset();
      runner.in_use_generation_ = c.in_use;
    });
    const client::LPLHeartbeat hb = leader.Next(++t, c.hb_mk);
    if (c.reason == 0) {
      runner.Verify(ctx(), leader.info(), hb);
    } else {
      EXPECT_THAT([&] { runner.Verify(ctx(), leader.info(), hb); },
                  ThrowsReason(c.reason, c.message));
    }
  }
}

// A generation boxed further ahead of every signed one than a list may lag
// holds no list back; once a signed heartbeat comes within reach of it, a
// list behind it is refused again.
struct UnconfirmedInUse {
  const char* name;
  bool ratchet;
  std::uint32_t in_use;
  // Heartbeats verified in order: the generation each names, and the reason
  // it fails for (0: accepted).
  std::vector<std::pair<std::uint32_t, int>> heartbeats;
  friend std::ostream& operator<<(std::ostream& os, const UnconfirmedInUse& row) {
    return os << row.name;
  }
};

class LplUnconfirmedInUseTest : public LplHeartbeatTest,
                                public ::testing::WithParamInterface<UnconfirmedInUse> {};

TEST_P(LplUnconfirmedInUseTest, ABoxedGenerationNoLeaderSignedHoldsNoListBack) {
  const UnconfirmedInUse& row = GetParam();
  env.flags.ratchet.setForTest(row.ratchet);
  runner.WithLock([&](auto&) { runner.in_use_generation_ = row.in_use; });
  std::uint32_t t = 0;
  for (const auto& [named, reason] : row.heartbeats) {
    SCOPED_TRACE("mk_seqno " + std::to_string(named));
    const client::LPLHeartbeat hb = leader.Next(++t, named);
    if (reason == 0) {
      runner.Verify(ctx(), leader.info(), hb);
    } else {
      EXPECT_THAT([&] { runner.Verify(ctx(), leader.info(), hb); },
                  ThrowsHeartbeatException(reason, _));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, LplUnconfirmedInUseTest,
    ::testing::Values(
        UnconfirmedInUse{"Ratchet", true, 0x505, {{0x100, 0}, {0x3ff, 0}, {0x400, 0}, {0x3ff, 11}}},
        UnconfirmedInUse{"ARatchetsLastFullKey",
                         true,
                         0xFFFFFF05,
                         {{0x100, 0}, {0xFFFFFF00, 0}, {0xFFFFFE00, 0}, {0xFFFFFD00, 11}}},
        UnconfirmedInUse{"Legacy", false, 0x305, {{0x100, 0}, {0x303, 0}, {0x304, 0}, {0x303, 11}}},
        UnconfirmedInUse{"ALegacyListOneBehindConfirms", false, 0x305, {{0x304, 0}, {0x300, 11}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A follower on 0x403 whose box of the leader's next full key was refused
// (sealed for a challenge not its own) refuses each list naming that key,
// one step further each time, until the leader's box of a later step comes.
// Refused only for the key it lacks, each list is still the leader's own:
// the next one chains on from it, and the boxed step, however far past its
// key, is the one the leader signed, so the list naming it is taken.
struct AwaitedKey {
  const char* name;
  // The generations the leader lists while the follower lacks the key, the
  // last one the step it boxes.
  std::vector<std::uint32_t> listed;
  friend std::ostream& operator<<(std::ostream& os, const AwaitedKey& row) {
    return os << row.name;
  }
};

class LplAwaitedKeyTest : public LplHeartbeatTest,
                          public ::testing::WithParamInterface<AwaitedKey> {};

TEST_P(LplAwaitedKeyTest, ListsRefusedForAKeyThisFollowerLacksKeepTheChainUntilItsBoxComes) {
  // No worker pass hands generations on meanwhile.
  runner.stalled = true;
  env.flags.ratchet.setForTest(true);
  std::uint32_t t = 0;
  // Two lists chained: the chain was seen intact, no break is forgiven.
  for (int i = 0; i < 2; ++i) {
    runner.Apply(ctx(), leader.info(), leader.Next(++t, 0x403),
                 lpl::MonotonicTimestampOptions::Skip);
  }
  runner.WithLock([&](auto&) { runner.in_use_generation_ = 0x403; });
  for (std::uint32_t named : GetParam().listed) {
    SCOPED_TRACE("listed " + hexEncodeIntWithPrefix(named));
    const client::LPLHeartbeat hb = leader.Next(++t, named);
    EXPECT_THAT(
        [&] { runner.Apply(ctx(), leader.info(), hb, lpl::MonotonicTimestampOptions::Skip); },
        ThrowsHeartbeatException(12, _));
    EXPECT_EQ(recordedBy(runner), WoofDigest(hb));
  }
  const std::uint32_t boxed = GetParam().listed.back();
  runner.OnKeyRotation(ctx(), boxed, std::chrono::milliseconds(0));
  EXPECT_NO_THROW(runner.Apply(ctx(), leader.info(), leader.Next(++t, boxed),
                               lpl::MonotonicTimestampOptions::Skip));
  EXPECT_EQ(runner.GetMkSeqno(), boxed);
}

INSTANTIATE_TEST_SUITE_P(Boxes, LplAwaitedKeyTest,
                         ::testing::Values(AwaitedKey{"TheFullKey", {0x500}},
                                           AwaitedKey{"TheFullKeyListedTwice", {0x500, 0x500}},
                                           AwaitedKey{"AStepTheQueueHolds", {0x500, 0x502, 0x504}},
                                           AwaitedKey{"AStepPastTheQueue", {0x500, 0x503, 0x505}},
                                           AwaitedKey{"AStepListedFirst", {0x505}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LplHeartbeatTest, TheInUseCheckIsSkippedWhileBootstrappingOrWithNoGenerationInUse) {
  runner.Verify(ctx(), leader.info(), leader.Next(1, 0x400));

  runner.WithLock([&](auto&) { runner.in_use_generation_ = 0x300; });
  auto bootstrap = ctx()->Clone();
  bootstrap->SetBoolValue(lpl::kBootstrapCtxKey, true);
  runner.Verify(bootstrap, leader.info(), leader.Next(2, 0x400));

  // A value of false is no bootstrap.
  bootstrap->SetBoolValue(lpl::kBootstrapCtxKey, false);
  EXPECT_THAT([&] { runner.Verify(bootstrap, leader.info(), leader.Next(3, 0x400)); },
              ThrowsHeartbeatException(12, _));
}

// A newcomer with no generation in use asks for its seed boxes again only
// once the list names it keyed: before that, no box was made for it.
TEST_F(LplHeartbeatTest, ANewcomerTheListNamesKeyedWithoutASeedReportsTheGeneration) {
  // No worker pass hands the generation on meanwhile.
  runner.stalled = true;
  const auto seedless = [&] {
    return runner.WithLock([&](auto&) { return runner.seedless_generation_; });
  };
  runner.Verify(ctx(), leader.info(), leader.Next(1, 0x400));
  EXPECT_EQ(seedless(), std::nullopt);

  runner.WithLock([&](auto&) { runner.state_->addKeyedParticipant(runner.me_, nullptr); });
  runner.Verify(ctx(), leader.info(), leader.Next(2, 0x400));
  EXPECT_EQ(seedless(), 0x400u);

  auto bootstrap = ctx()->Clone();
  bootstrap->SetBoolValue(lpl::kBootstrapCtxKey, true);
  runner.WithLock([&](auto&) { runner.seedless_generation_.reset(); });
  runner.Verify(bootstrap, leader.info(), leader.Next(3, 0x400));
  EXPECT_EQ(seedless(), std::nullopt);
}

// ---- a forged heartbeat ----

TEST_F(LplHeartbeatTest, AHeartbeatThatFailsItsSignatureChangesNoRecord) {
  const client::LPLHeartbeat first = leader.Next(1);
  runner.Verify(ctx(), leader.info(), first);
  const DeviceKey forger = DeviceKey::KeyGen();

  // Each would change the record if it counted: a new reference, a dropped
  // one, a chained successor.
  client::LPLHeartbeatData unchained = TestLeader::Data(2);
  client::LPLHeartbeatData breaking = TestLeader::Data(2);
  breaking.mutable_annex_1()->set_previous_heartbeat_hash(std::string(32, '\x07'));
  client::LPLHeartbeatData chained = TestLeader::Data(2);
  chained.mutable_annex_1()->set_previous_heartbeat_hash(hashToProtoBytes(WoofDigest(first)));
  for (const auto& data : {unchained, breaking, chained}) {
    EXPECT_THROW(runner.Verify(ctx(), leader.info(), leader.Sign(data, forger)),
                 jexobox::CryptoException);
    EXPECT_EQ(recordedBy(runner), WoofDigest(first));
    EXPECT_EQ(failuresLeftOf(runner), 1u);
  }
  // A bad annex or a keyless leader record nothing either.
  EXPECT_THAT([&] { runner.Verify(ctx(), leader.info(), leader.SignAsIs(breaking, forger)); },
              ThrowsHeartbeatException(6, _));
  lpl::LeaderInfo keyless = leader.info();
  keyless.signing_key.reset();
  EXPECT_THAT([&] { runner.Verify(ctx(), keyless, leader.Sign(breaking)); },
              ThrowsHeartbeatException(22, _));
  EXPECT_EQ(recordedBy(runner), WoofDigest(first));
  EXPECT_EQ(failuresLeftOf(runner), 1u);

  // The genuine successor still continues the chain.
  const client::LPLHeartbeat second = leader.Next(2);
  runner.Verify(ctx(), leader.info(), second);
  EXPECT_EQ(recordedBy(runner), WoofDigest(second));
  EXPECT_EQ(failuresLeftOf(runner), 0u);
}

// ---- the newest generation a leader signed ----

// Only a heartbeat of the leader's that every check takes moves the
// generation a new leader numbers above and a box is judged by; one refused
// after its signature verified, for its counter or anything else, leaves it.
TEST_F(LplHeartbeatTest, OnlyAHeartbeatTakenMovesTheSignedGeneration) {
  runner.Apply(ctx(), leader.info(), leader.Next(5, 0x103), lpl::MonotonicTimestampOptions::Skip);
  ASSERT_EQ(runner.SignedGeneration(), 0x103u);
  const DeviceKey forger = DeviceKey::KeyGen();
  TestLeader other(runner);
  client::LPLHeartbeatData bad_annex = TestLeader::Data(6, 0x900);
  bad_annex.mutable_annex_1()->set_monotonic_time(1);
  struct Row {
    const char* what;
    client::LPLHeartbeat hb;
    std::uint32_t signed_after;
  };
  for (const Row& row : {
           Row{"a second writer's forgery", leader.Sign(TestLeader::Data(6, 0x900), forger), 0x103},
           Row{"another leader's own heartbeat", other.Next(6, 0x900), 0x103},
           Row{"an annex its digest does not match", leader.SignAsIs(bad_annex, leader.key()),
               0x103},
           Row{"the leader's, naming an older key", leader.Sign(TestLeader::Data(6, 0x100)), 0x103},
           Row{"the leader's, refused for its counter", leader.Sign(TestLeader::Data(5, 0x300)),
               0x103},
       }) {
    SCOPED_TRACE(row.what);
    try {
      runner.Verify(ctx(), leader.info(), row.hb);
    } catch (const std::exception&) {
      // Refused, whichever check refused it.
    }
    EXPECT_EQ(runner.SignedGeneration(), row.signed_after);
    EXPECT_EQ(runner.GetMkSeqno(), 0x103u);
  }
}

// ---- a heartbeat the host lost ----

// A follower that applied the leader's first three heartbeats, and what its
// host hands it next. The leader's clock is not what the rows are about.
struct GapChain {
  GapChain() : runner(env.Start<HeartbeatRunner>()), leader(runner) {
    while (t < 3) {
      applied.push_back(Next());
      runner.Apply(env.worker_ctx, leader.info(), applied.back(),
                   lpl::MonotonicTimestampOptions::Skip);
    }
  }
  // The leader's next heartbeat.
  client::LPLHeartbeat Next() { return leader.Next(++t); }
  // The leader's heartbeat after one that the host lost, handed to the
  // follower: nothing it saw contradicts it, so it restarts the chain at
  // no cost.
  client::LPLHeartbeat AfterALoss() {
    Next();
    const client::LPLHeartbeat gap = Next();
    Takes(gap);
    return gap;
  }
  void Takes(const client::LPLHeartbeat& hb) {
    EXPECT_NO_THROW(runner.Verify(env.worker_ctx, leader.info(), hb));
  }
  // Heartbeat data that names `previous` as its predecessor.
  static client::LPLHeartbeatData After(const client::LPLHeartbeat& previous, std::uint32_t t) {
    client::LPLHeartbeatData data = TestLeader::Data(t);
    data.mutable_annex_1()->set_previous_heartbeat_hash(hashToProtoBytes(WoofDigest(previous)));
    return data;
  }
  // hb is reported as a break of the chain.
  void Breaks(const client::LPLHeartbeat& hb) {
    EXPECT_THAT([&] { runner.Verify(env.worker_ctx, leader.info(), hb); },
                ThrowsReason(23, "invalid previous heartbeat hash (no chain failures left)"));
  }

  LplRunnerEnv env;
  HeartbeatRunner& runner;
  TestLeader leader;
  const DeviceKey forger = DeviceKey::KeyGen();
  std::uint32_t t = 0;
  std::vector<client::LPLHeartbeat> applied;
};

struct GapCase {
  const char* name;
  // Hands the follower the row's heartbeats; returns the one the chain must
  // go on from and the leader's heartbeat that must then apply.
  std::function<std::pair<client::LPLHeartbeat, client::LPLHeartbeat>(GapChain&)> run;
};

// A heartbeat after one the host lost costs nothing, and a break with no
// tolerance left is reported, yet costs one heartbeat: the leader's signed
// heartbeat that is ahead becomes the chain's reference. Nothing refused
// ever does.
TEST(LplHeartbeatGapTest, OnlyTheLeadersFreshHeartbeatRestartsABrokenChain) {
  const std::vector<GapCase> cases = {
      {"TheLeadersNextButOne",
       [](GapChain& c) {
         const client::LPLHeartbeat gap = c.AfterALoss();
         return std::pair(gap, c.Next());
       }},
      {"ASecondGapRightAfter",
       [](GapChain& c) {
         c.AfterALoss();
         const client::LPLHeartbeat gap = c.AfterALoss();
         return std::pair(gap, c.Next());
       }},
      // Refused for its signature: what a value nobody signed names as its
      // predecessor is no break of the leader's chain.
      {"SignedByAnotherKey",
       [](GapChain& c) {
         const client::LPLHeartbeat missed = c.Next();
         EXPECT_THROW(c.runner.Verify(c.env.worker_ctx, c.leader.info(),
                                      c.leader.Sign(GapChain::After(missed, c.t + 1), c.forger)),
                      jexobox::CryptoException);
         return std::pair(c.applied.back(), missed);
       }},
      {"AnOlderOneOfTheLeadersCarriedAgain",
       [](GapChain& c) {
         c.Breaks(c.applied[1]);
         return std::pair(c.applied.back(), c.Next());
       }},
      {"TheLeadersWithTheAppliedCounter",
       [](GapChain& c) {
         c.Breaks(c.leader.Sign(GapChain::After(c.applied[0], c.t)));
         return std::pair(c.applied.back(), c.Next());
       }},
      // The one the host lost is ahead of the applied state, yet older than
      // the reference: as the reference, every later heartbeat would break.
      {"TheMissedOneCarriedAgainAfterTheGap",
       [](GapChain& c) {
         const client::LPLHeartbeat missed = c.Next();
         const client::LPLHeartbeat gap = c.Next();
         c.Takes(gap);
         EXPECT_ANY_THROW(c.runner.Verify(c.env.worker_ctx, c.leader.info(), missed));
         return std::pair(gap, c.Next());
       }},
      // Signed with the reference's own counter: not newer than it.
      {"OneWithTheReferencesCounter",
       [](GapChain& c) {
         const client::LPLHeartbeat gap = c.AfterALoss();
         c.Breaks(c.leader.Sign(GapChain::After(c.applied.back(), c.t)));
         return std::pair(gap, c.Next());
       }},
      {"ForgedAfterTheGapNamingItsPredecessor",
       [](GapChain& c) {
         const client::LPLHeartbeat gap = c.AfterALoss();
         EXPECT_THROW(c.runner.Verify(c.env.worker_ctx, c.leader.info(),
                                      c.leader.Sign(GapChain::After(gap, c.t + 1), c.forger)),
                      jexobox::CryptoException);
         return std::pair(gap, c.Next());
       }},
  };
  for (const GapCase& row : cases) {
    SCOPED_TRACE(row.name);
    GapChain c;
    const auto [reference, next] = row.run(c);
    EXPECT_EQ(recordedBy(c.runner), WoofDigest(reference));
    EXPECT_EQ(failuresLeftOf(c.runner), 0u);
    EXPECT_NO_THROW(c.runner.Apply(c.env.worker_ctx, c.leader.info(), next,
                                   lpl::MonotonicTimestampOptions::Skip));
    EXPECT_EQ(c.runner.WithLock([&](auto&) { return c.runner.state_->t; }), next.data().counter());
    EXPECT_EQ(recordedBy(c.runner), WoofDigest(next));
  }
}

// A leader takes over again from the lead between, led here or followed,
// before any of its new lists was applied here: its lists are bounded by
// the heartbeat of the lead between they go on from, not by the newest one
// seen here. Once one of the leader's own lists is the chain's reference,
// though, nothing older of that leader's restarts the chain: it counts on
// past every counter it signed, in any lead.
struct EarlierLead {
  // The newest lists of the leader's first lead, which this device never
  // saw, the second going on from the first.
  std::vector<client::LPLHeartbeat> lost;
  // The leader's take-over from the second heartbeat of the lead between.
  client::LPLHeartbeat take_over;
};

struct EarlierLeadCase {
  const char* name;
  // Hands the follower the row's heartbeats after the take-over; returns
  // the one the chain must go on from.
  std::function<client::LPLHeartbeat(GapChain&, const EarlierLead&)> run;
};

// The leader's first lead: this follower applied three of its lists, and
// its host lost the next two. The lead between, led here or followed, went
// on from the third; the leader took over from its second heartbeat,
// numbered past it and past its own first lead, not past its newest.
EarlierLead leadBetween(GapChain& c, bool led_here) {
  c.Next();
  EarlierLead lead{{c.Next()}, {}};
  lead.lost.push_back(c.Next());
  const DeviceKey key = DeviceKey::KeyGen();
  const TestLeader between(
      c.runner,
      lpl::LeaderInfo(LplRunnerEnv::EntryOf(MeetingParticipant{MeetingUserID{8}, 4, "hw-between",
                                                               ParticipantProfile{}},
                                            "user-3", key),
                      key.PublicEncryptionKey(), key.PublicSigningKey()),
      key);
  std::vector<client::LPLHeartbeat> lists = {between.Sign(GapChain::After(c.applied.back(), 4))};
  while (lists.size() < 4) {
    lists.push_back(between.Sign(GapChain::After(lists.back(), lists.back().data().counter() + 1)));
  }
  if (led_here) {
    c.runner.Led(lists);
  } else {
    for (const client::LPLHeartbeat& hb : lists) {
      c.runner.Apply(c.env.worker_ctx, between.info(), hb, lpl::MonotonicTimestampOptions::Skip);
    }
    // The leader change forgives one break.
    c.runner.WithLock([&](auto&) { c.runner.hb_chain_failures_left_ = 1; });
  }
  lead.take_over = c.leader.Sign(GapChain::After(lists[1], 7));
  return lead;
}

TEST(LplHeartbeatGapTest, AfterALeadBetweenAFollowerTakesNoOlderListOfTheLeadersAsItsReference) {
  const std::vector<EarlierLeadCase> cases = {
      // Behind the newest heartbeat seen here, yet on from the lead between.
      {"TheTakeOver", [](GapChain&, const EarlierLead& lead) { return lead.take_over; }},
      {"AListOfTheLeadersEarlierLeadCarriedAgain",
       [](GapChain& c, const EarlierLead& lead) {
         c.Breaks(lead.lost[0]);
         // Were it the reference, the list after it would apply: the
         // device back at the leader's older key and members.
         c.Breaks(lead.lost[1]);
         return lead.take_over;
       }},
      {"TheLeadersMissedListCarriedAgainAfterAGap",
       [](GapChain& c, const EarlierLead& lead) {
         const client::LPLHeartbeat missed = c.leader.Sign(GapChain::After(lead.take_over, 8));
         const client::LPLHeartbeat gap = c.leader.Sign(GapChain::After(missed, 9));
         c.Takes(gap);
         c.Breaks(missed);
         return gap;
       }},
  };
  for (const EarlierLeadCase& row : cases) {
    for (const bool led_here : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (led_here ? ", led here" : ", followed"));
      GapChain c;
      const EarlierLead lead = leadBetween(c, led_here);
      c.Takes(lead.take_over);

      const client::LPLHeartbeat reference = row.run(c, lead);
      EXPECT_EQ(recordedBy(c.runner), WoofDigest(reference));
      const client::LPLHeartbeat next =
          c.leader.Sign(GapChain::After(reference, reference.data().counter() + 1));
      EXPECT_NO_THROW(c.runner.Apply(c.env.worker_ctx, c.leader.info(), next,
                                     lpl::MonotonicTimestampOptions::Skip));
      EXPECT_EQ(recordedBy(c.runner), WoofDigest(next));
    }
  }
}

TEST_F(LplHeartbeatTest, TheLeadersOwnCheckRecordsWithoutSignature) {
  // Its own heartbeats and their echoes: nothing to verify but the chain.
  const client::LPLHeartbeat first = leader.Next(1);
  runner.VerifyPrevHash(ctx(), first);
  runner.VerifyPrevHash(ctx(), first);
  EXPECT_THAT(Logged(), Contains("hb the same, early out: " + hexOf(first)));
  client::LPLHeartbeat unsigned_second = leader.Next(2);
  unsigned_second.clear_signature();
  runner.VerifyPrevHash(ctx(), unsigned_second);
  EXPECT_EQ(recordedBy(runner), WoofDigest(unsigned_second));
  EXPECT_EQ(failuresLeftOf(runner), 0u);
}

// ---- application ----

TEST_F(LplHeartbeatTest, AnAppliedHeartbeatAppliedAgainEndsEarlyAndFailsTheCounterCheck) {
  const client::LPLHeartbeat hb = leader.Next(1);
  EXPECT_THAT(runner.Apply(ctx(), leader.info(), hb), IsEmpty());
  EXPECT_THAT([&] { runner.Apply(ctx(), leader.info(), hb); },
              ThrowsReason(8, "expected t > 1, found 1"));
  EXPECT_THAT(Logged(), Contains("hb the same, early out: " + hexOf(hb)));
}

TEST_F(LplHeartbeatTest, TheSameTailFetchesNothingYetMovesTheCountersAndClearsTheFailures) {
  const std::string tail(64, 'a');
  runner.WithLock([&](auto&) {
    runner.tail_link_hash_ = tail;
    runner.state_->hb_fails = 3;
    runner.state_->hb_last_fail_msg = "missed heartbeat";
    runner.state_->hb_fail_reasons = {reason(20)};
    runner.next_ = std::make_shared<lpl::State>();
  });
  env.user.clock.Advance(std::chrono::seconds(7));

  client::LPLHeartbeatData data = TestLeader::Data(4, 0x100, tail);
  data.set_version(9);
  data.mutable_annex_1()->set_first_heartbeat(true);
  EXPECT_THAT(runner.Apply(ctx(), leader.info(), leader.Sign(data)), IsEmpty());
  EXPECT_EQ(env.app.log().Count("GetMeetingValue"), 0u);
  runner.WithLock([&](auto&) {
    EXPECT_EQ(runner.state_->t, 4u);
    EXPECT_EQ(runner.state_->v, 9u);
    EXPECT_EQ(runner.state_->mk_seqno, 0x100u);
    EXPECT_EQ(runner.state_->hb_fails, 0);
    EXPECT_THAT(runner.state_->hb_fail_reasons, IsEmpty());
    EXPECT_EQ(runner.state_->hb_last_fail_msg, "");
    EXPECT_EQ(runner.state_->hb_fails_reset_time, env.user.clock.MonotonicTime());
    EXPECT_EQ(runner.tail_link_hash_, tail);
    // A follower's own pending changes are the leader's to publish.
    EXPECT_EQ(runner.next_, nullptr);
  });
}

TEST_F(LplHeartbeatTest, TheLeaderClockIsComparedOnlyWhenAsked) {
  // Skipped: a far timestamp neither fails nor becomes the reference.
  client::LPLHeartbeatData far = TestLeader::Data(1);
  far.mutable_annex_1()->set_monotonic_time(std::int64_t{1} << 62);
  runner.Apply(ctx(), leader.info(), leader.Sign(far), lpl::MonotonicTimestampOptions::Skip);

  // Checked: the first reading is the reference, a later one must keep
  // pace with the local clock.
  runner.Apply(ctx(), leader.info(), leader.Sign(TestLeader::Data(2)));
  env.user.clock.Advance(std::chrono::seconds(10));
  runner.Apply(ctx(), leader.info(), leader.Sign(TestLeader::Data(3)));
  EXPECT_THROW(runner.Apply(ctx(), leader.info(), leader.Sign(TestLeader::Data(5))),
               ElapsedTimeException);
  runner.WithLock([&](auto&) { EXPECT_EQ(runner.state_->t, 3u); });

  // A heartbeat without annex has no clock to compare.
  client::LPLHeartbeatData bare = TestLeader::Data(6);
  bare.clear_annex_1();
  runner.Apply(ctx(), leader.info(), leader.Sign(bare));
  runner.WithLock([&](auto&) { EXPECT_EQ(runner.state_->t, 6u); });
}

// ---- a new tail ----

// C follows B, whose broadcasts the host stores.
class LplHeartbeatChainTest : public ::testing::Test {
 protected:
  lpl::ChainLinks Apply(const client::LPLHeartbeat& hb) {
    lpl::ChainLinks links;
    chain.OnReader([&](std::unique_lock<std::mutex>& lock) {
      links = chain.reader->verifyAndApplyHeartbeat(chain.ctx, chain.le.leader, hb,
                                                    lpl::MonotonicTimestampOptions::Check, lock);
    });
    return links;
  }
  // C's state, tail and participant-to-user map.
  template <typename Read>
  auto Follower(Read read) {
    return chain.reader->WithLock([&](auto&) {
      return read(*chain.reader->state_, chain.reader->tail_link_hash_,
                  chain.reader->uid_by_participant_);
    });
  }
  client::LPLHeartbeat Publish(const std::vector<ParticipantInfoUser>& batch) {
    chain.Publish({batch});
    return chain.le.StoredHeartbeat();
  }

  LplChainEnv chain;
  std::vector<ParticipantInfoUser> users = chain.le.KeyedUsers(3);
};

TEST_F(LplHeartbeatChainTest, OnlyTheLinksSinceTheLastAppliedTailAreFetchedAndPlayedBack) {
  const client::LPLHeartbeat first = Publish({chain.le.leader.leader, users[0], users[1]});
  const std::string first_tail = first.data().tail().hash_text();
  ASSERT_THAT(Apply(first), SizeIs(1));
  Follower([&](const lpl::State& state, const std::string& tail, const auto& uids) {
    EXPECT_EQ(state.keyed.size(), 3u);
    EXPECT_TRUE(state.isKeyed(chain.le.leader.leader));
    EXPECT_EQ(state.t, first.data().counter());
    EXPECT_EQ(tail, first_tail);
    EXPECT_EQ(uids.size(), 3u);
  });

  const client::LPLHeartbeat second = Publish({users[2]});
  const std::string second_tail = second.data().tail().hash_text();
  ASSERT_NE(second_tail, first_tail);
  const lpl::ChainLinks newer = Apply(second);
  ASSERT_THAT(newer, SizeIs(1));
  EXPECT_EQ(newer[0].prev().hash_text(), first_tail);
  EXPECT_EQ(chain.Reads(lpl::Runner::linkKey(first_tail)), 1);
  Follower([&](const lpl::State& state, const std::string& tail, const auto& uids) {
    EXPECT_EQ(state.keyed.size(), 4u);
    EXPECT_EQ(tail, second_tail);
    EXPECT_EQ(uids.size(), 4u);
  });
}

TEST_F(LplHeartbeatChainTest, AChainThatCannotBeReadAppliesNothing) {
  const client::LPLHeartbeat first = Publish({chain.le.leader.leader, users[0], users[1]});
  Apply(first);
  chain.reader->WithLock([&](auto&) { chain.reader->next_ = std::make_shared<lpl::State>(); });

  // B's next heartbeat names a link the host never got.
  TestLeader b(*chain.reader, chain.le.leader, chain.le.device_b);
  client::LPLHeartbeatData data =
      TestLeader::Data(first.data().counter() + 1, 0x300, std::string(64, 'f'));
  data.mutable_annex_1()->set_monotonic_time(first.data().annex_1().monotonic_time());
  data.mutable_annex_1()->set_previous_heartbeat_hash(hashToProtoBytes(WoofDigest(first)));
  const client::LPLHeartbeat unreadable = b.Sign(data);
  EXPECT_THAT([&] { Apply(unreadable); }, ThrowsHeartbeatException(15, _));
  Follower([&](const lpl::State& state, const std::string& tail, const auto& uids) {
    EXPECT_EQ(state.t, first.data().counter());
    EXPECT_EQ(state.keyed.size(), 3u);
    EXPECT_EQ(tail, first.data().tail().hash_text());
    EXPECT_EQ(uids.size(), 3u);
  });
  chain.reader->WithLock([&](auto&) { EXPECT_NE(chain.reader->next_, nullptr); });
  // Refused, it is no reference for the next heartbeat, though its
  // signature verified; nor does the key it names move the generation a new
  // leader numbers above.
  EXPECT_EQ(recordedBy(*chain.reader), WoofDigest(first));
  EXPECT_EQ(chain.reader->GetMkSeqno(), first.data().key_sequence());
  EXPECT_EQ(chain.reader->SignedGeneration(), first.data().key_sequence());
}

// ---- through the worker ----

TEST(LplHeartbeatWorkerTest, AForgedHeartbeatIsRefusedAndTheNextGenuineOneApplies) {
  LplRunnerEnv env;
  HeartbeatRunner& runner = env.Start<HeartbeatRunner>();
  TestLeader leader(runner);
  ASSERT_TRUE(env.Follow(leader.info().leader, leader.key()));
  const auto receive = [&](const client::LPLHeartbeat& hb) {
    const int before = runner.passes();
    runner.OnLPLHeartbeat(env.worker_ctx, hb);
    return runner.WaitForPasses(before + 1);
  };
  const auto state = [&] { return runner.WithLock([&](auto&) { return *runner.state_; }); };

  const client::LPLHeartbeat first = leader.Next(1);
  ASSERT_TRUE(receive(first));
  EXPECT_EQ(state().t, 1u);

  // Anyone may write "hb": one that names the genuine predecessor but is
  // signed by another key.
  client::LPLHeartbeatData data = TestLeader::Data(2);
  data.mutable_annex_1()->set_previous_heartbeat_hash(hashToProtoBytes(WoofDigest(first)));
  ASSERT_TRUE(receive(leader.Sign(data, DeviceKey::KeyGen())));
  EXPECT_EQ(state().t, 1u);
  EXPECT_EQ(state().hb_fails, 1);
  EXPECT_EQ(recordedBy(runner), WoofDigest(first));

  const client::LPLHeartbeat second = leader.Next(2);
  ASSERT_TRUE(receive(second));
  EXPECT_EQ(state().t, 2u);
  EXPECT_EQ(state().hb_fails, 0);
  EXPECT_EQ(recordedBy(runner), WoofDigest(second));
}

}  // namespace
}  // namespace jexobase::testing
