// The list runner's bootstrap when the leader changes: the locked meeting's
// refusal, the leader's own key, the leader's publishing with refused
// writes or without a predecessor, the queue of received heartbeats and
// what ends the worker's wait.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/participant_roles.h"
#include "client/meeting.pb.h"
#include "core/context.h"
#include "core/proto_bytes.h"
#include "core/protocol_constants.h"
#include "core/set_meeting_value_exception.h"
#include "meeting/lpl_leader_env.h"
#include "meeting/lpl_runner_env.h"
#include "runtime/message_version.h"
#include "support/logged_messages.h"
#include "util/meeting_value_key.h"
#include "zududur/cpp/public_key_hex.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LplLeaderEnv;
using testing::LplRunnerEnv;
using ::testing::Not;
using ::testing::SizeIs;

class LplBootstrapTest : public ::testing::Test {
 protected:
  LplBootstrapTest() { env.Start(); }

  ParticipantInfoUser LeaderEntry() const {
    return LplRunnerEnv::EntryOf(leader, "user-2", leader_device);
  }

  DeviceKey leader_device = DeviceKey::KeyGen();
  MeetingParticipant leader{MeetingUserID{9, 9}, 3, "hw-leader", ParticipantProfile{"lead", 0}};
  LplRunnerEnv env;
};

TEST_F(LplBootstrapTest, ALeaderWhoseKeyIsNotTheDevicesOwnLeavesTheStatusOpen) {
  ASSERT_TRUE(env.Follow(env.MeEntry(), DeviceKey::KeyGen()));
  EXPECT_THAT(env.Logged("setLeaderInfoLocked"),
              Contains("we are leader, but our key is not on li_, aborting"));
  EXPECT_EQ(
      env.CountLogged("onHeartbeatException", "setLeaderInfoLocked: leader public key mismatch"),
      1u);
  EXPECT_EQ(env.CountLogged("logStatesLocked", "+ broadcast +"), 0u) << "nothing published";
  EXPECT_FALSE(env.runner->GetBootstrapStatus()->IsResolved());
}

// A locked meeting follows a leader that its list or its pending changes
// already hold; the refusal of a stranger is the runner tests' subject.
TEST_F(LplBootstrapTest, ALockedMeetingFollowsALeaderItsPendingChangesHold) {
  const ParticipantInfoUser entry = LeaderEntry();
  env.runner->Locked([&](lpl::State& state, std::shared_ptr<lpl::State>& next) {
    state.is_locked = true;
    next = std::make_shared<lpl::State>();
    next->addKeyedParticipant(entry, nullptr);
    return 0;
  });
  ASSERT_TRUE(env.Follow(entry, leader_device));
  EXPECT_THAT(env.Logged("setLeaderInfoLocked"),
              Not(Contains(HasSubstr("new leader is not in the meeting"))));
  // Accepted: the follower looked for the leader's heartbeat, of which the
  // store has none yet.
  EXPECT_THAT(env.Logged("setLeaderInfoLocked"),
              Contains(HasSubstr("unable to bootstrap follower: ")));
  EXPECT_FALSE(env.runner->Locked(
      [](lpl::State& state, std::shared_ptr<lpl::State>&) { return state.leader_change_failed; }));
  EXPECT_THAT(env.listener.failures(), IsEmpty());
}

TEST_F(LplBootstrapTest, AFollowerQueuesEachHeartbeatAndTheLeaderNone) {
  auto& runner = *env.runner;
  client::LPLHeartbeat hb;
  hb.mutable_data()->set_counter(1);
  ASSERT_TRUE(env.BecomeLeader());
  runner.OnLPLHeartbeat(env.worker_ctx, hb);
  runner.OnLPLHeartbeat(env.worker_ctx, hb);
  EXPECT_EQ(runner.NumQueuedHeartbeats(), 0u);
  EXPECT_THAT(env.Logged("OnLPLHeartbeat"),
              Contains(HasSubstr("failed to verify heartbeat prev hash as the leader? ")))
      << "a heartbeat the leader did not sign continues no chain";

  ASSERT_TRUE(env.Follow(LeaderEntry(), leader_device));
  const int passes = runner.passes();
  runner.OnLPLHeartbeat(env.worker_ctx, hb);
  EXPECT_THAT(env.Logged("OnLPLHeartbeat"), Contains("recvd_hbs_.size(): 1"));
  // The call woke the worker, whose pass took the heartbeat.
  ASSERT_TRUE(runner.WaitForPasses(passes + 1));
  EXPECT_EQ(runner.NumQueuedHeartbeats(), 0u);
  EXPECT_THAT(env.Logged("runPassLocked"), Contains(HasSubstr("verifying heartbeat: t: 1")));
}

void storeHeartbeat(LplLeaderEnv& le, const client::LPLHeartbeat& hb) {
  const std::string bytes = hb.SerializeAsString();
  le.env.app.SetMeetingValue(
      kMeetingValueHeartbeatKey,
      prependLatestVersion(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
}

class LplLeaderBootstrapTest : public ::testing::Test {
 protected:
  std::vector<std::string> Logged(const std::string& function) const {
    return testing::LoggedMessages(le.env.user.logger, "LPL", function);
  }

  void SetLeaderInfo() {
    le.pump.RunWhilePumping([&] { le.runner->SetLeaderInfo(le.worker_ctx); });
  }

  // A leads before B: it lists itself and `other`, locked or not, with
  // `kicked` kicked, and publishes once.
  void PublishAsPreviousLeader(const ParticipantInfoUser& other, bool locked = false,
                               const std::vector<ParticipantInfoUser>& kicked = {}) {
    a_ctx->SetDeviceKey(le.env.device_a);
    a = le.LeaderOf(le.env.a, le.env.device_a);
    a_runner = le.LeadingRunner(a, a_ctx);
    a_runner->Locked([&](lpl::State& state, auto&) {
      state.is_locked = locked;
      for (const auto& user : {a.leader, other}) {
        a_runner->getNext()->addKeyedParticipant(user, &a_runner->uid_by_participant_);
      }
      for (const auto& user : kicked) {
        a_runner->getNext()->kickParticipant(user, &a_runner->uid_by_participant_);
      }
    });
    le.pump.RunWhilePumping([&] { a_runner->Broadcast(a_ctx, lpl::BroadcastCoalesceMode::Force); });
    a_hb = le.StoredHeartbeat();
  }

  // `runner` verifies and applies `hb`, signed by `signer`, as a
  // follower's pass does.
  void Apply(testing::OpenRunner& runner, const std::shared_ptr<Context>& ctx,
             const lpl::LeaderInfo& signer, const client::LPLHeartbeat& hb) {
    le.pump.RunWhilePumping([&] {
      runner.WithLock([&](auto& lock) {
        runner.verifyAndApplyHeartbeat(ctx, signer, hb, lpl::MonotonicTimestampOptions::Skip, lock);
      });
    });
  }

  // B follows A and applies A's heartbeat; B's own leadership stays the
  // one a later change names.
  void BFollowsA() {
    le.runner->Locked([&](auto&, auto&) {
      le.runner->is_leader_ = false;
      le.runner->li_ = a;
    });
    Apply(*le.runner, le.worker_ctx, a, a_hb);
    le.runner->Locked([&](auto&, auto&) { le.runner->li_ = le.leader; });
  }

  // The host has named B after A, and B has not taken up the lead yet.
  void NameBAfterA() {
    le.runner->Locked([&](auto&, auto&) {
      le.runner->prev_li_ = a;
      le.runner->pending_set_leader_ = true;
      le.runner->is_leader_ = false;
    });
  }

  // C's runner on C's device: the host has named B after A, and C's
  // bootstrap is still to run.
  std::unique_ptr<testing::OpenRunner> FollowerOfBAfterA(const lpl::LeaderInfo& c) {
    c_ctx->SetDeviceKey(le.env.device_c);
    auto runner = le.LeadingRunner(c, c_ctx);
    runner->Locked([&](auto&, auto&) {
      runner->li_ = le.leader;
      runner->prev_li_ = a;
      runner->is_leader_ = false;
    });
    return runner;
  }

  LplLeaderEnv le;
  const std::shared_ptr<Context> a_ctx = Context::NewWorkerThreadContext(Context::JB_MEETING);
  const std::shared_ptr<Context> c_ctx = Context::NewWorkerThreadContext(Context::JB_MEETING);
  lpl::LeaderInfo a;
  std::unique_ptr<testing::OpenRunner> a_runner;
  client::LPLHeartbeat a_hb;
};

TEST_F(LplLeaderBootstrapTest, WithoutAPredecessorsHeartbeatPublishesItselfAndDeletesNothing) {
  SetLeaderInfo();
  const auto links = le.WrittenLinks();
  ASSERT_THAT(links, SizeIs(1));
  EXPECT_TRUE(links[0].link.prev().hash_text().empty()) << "a new chain";
  ASSERT_THAT(links[0].link.state().keyed(), SizeIs(1));
  EXPECT_EQ(links[0].link.state().keyed(0).key_pack_hash(), le.leader.leader.get_pkp_hash());
  EXPECT_TRUE(le.SignatureVerifies(le.StoredHeartbeat()));
  EXPECT_THAT(Logged("bootstrapLeaderInitAndBroadcast"),
              Contains(HasSubstr("bootstrap previous heartbeat: ")));
  EXPECT_EQ(le.env.app.log().Count("DeleteMeetingValue"), 0u);
  EXPECT_TRUE(le.runner->GetBootstrapStatus()->HasValue(le.worker_ctx));
  // Shutting down leaves a completed bootstrap as it is.
  le.runner->Shutdown(le.worker_ctx);
  EXPECT_TRUE(le.runner->GetBootstrapStatus()->HasValue(le.worker_ctx));
}

// Only the leader the host named before becomes the previous one, whose
// heartbeat may be taken over: never whoever signed the stored one.
TEST_F(LplLeaderBootstrapTest, ThePreviousLeaderIsTheOneTheHostNamedBefore) {
  const auto previous = [&] {
    return le.runner->Locked([&](auto&, auto&) { return le.runner->prev_li_.leader.ToMapKey(); });
  };
  a = le.LeaderOf(le.env.a, le.env.device_a);
  le.runner->Locked([&](auto&, auto&) { le.runner->li_ = lpl::LeaderInfo(); });
  le.runner->OnLeaderChange(le.worker_ctx, a);
  EXPECT_EQ(previous(), ParticipantInfoUser().ToMapKey()) << "nobody led before";
  le.runner->OnLeaderChange(le.worker_ctx, le.leader);
  EXPECT_EQ(previous(), a.leader.ToMapKey());
}

// A led with itself and C; B takes over A's verified list, adds itself,
// publishes a chain of its own that continues A's heartbeats, and deletes
// the links A wrote.
TEST_F(LplLeaderBootstrapTest, TakesOverThePreviousLeadersListAndDeletesItsLinks) {
  const ParticipantInfoUser c = le.KeyedUser(le.env.c);
  PublishAsPreviousLeader(c);
  const auto a_links = le.WrittenLinks();
  ASSERT_THAT(a_links, SizeIs(1));

  le.runner->Locked([&](auto&, auto&) { le.runner->prev_li_ = a; });
  SetLeaderInfo();

  const auto deletions = le.env.app.log().Calls("DeleteMeetingValue");
  ASSERT_THAT(deletions, SizeIs(1));
  EXPECT_EQ(deletions[0].ids, std::vector{a_links[0].key});
  const auto links = le.WrittenLinks();
  ASSERT_THAT(links, SizeIs(2));
  EXPECT_TRUE(links[1].link.prev().hash_text().empty()) << "a coalesced chain of its own";
  EXPECT_THAT(links[1].link.state().keyed(), SizeIs(3));
  EXPECT_TRUE(le.env.app.Value(links[1].key).has_value());
  const client::LPLHeartbeat b_hb = le.StoredHeartbeat();
  EXPECT_TRUE(le.SignatureVerifies(b_hb));
  const auto a_digest = WoofDigest(a_hb);
  EXPECT_EQ(b_hb.data().annex_1().previous_heartbeat_hash(),
            std::string(a_digest.begin(), a_digest.end()));
  EXPECT_GT(b_hb.data().counter(), a_hb.data().counter());
  le.runner->Locked([&](auto& state, auto&) {
    EXPECT_TRUE(state.isKeyed(a.leader));
    EXPECT_TRUE(state.isKeyed(c));
    EXPECT_TRUE(state.isKeyed(le.leader.leader));
  });
  EXPECT_TRUE(le.runner->GetBootstrapStatus()->HasValue(le.worker_ctx));
}

// The store still holds the heartbeat of the previous leader A when C
// learns that B leads: C applies it with A's keys.
TEST_F(LplLeaderBootstrapTest, AFollowerAppliesThePreviousLeadersLastHeartbeatWithItsKeys) {
  const lpl::LeaderInfo c = le.LeaderOf(le.env.c, le.env.device_c);
  PublishAsPreviousLeader(c.leader);

  const auto c_runner = FollowerOfBAfterA(c);
  le.pump.RunWhilePumping([&] { c_runner->SetLeaderInfo(c_ctx); });

  EXPECT_TRUE(c_runner->GetBootstrapStatus()->HasValue(c_ctx));
  c_runner->Locked([&](auto& state, auto&) {
    EXPECT_FALSE(c_runner->is_leader_);
    EXPECT_EQ(state.t, a_hb.data().counter());
    EXPECT_TRUE(state.isKeyed(a.leader));
    EXPECT_TRUE(state.isKeyed(c.leader));
    ASSERT_TRUE(c_runner->verified_last_hb_.has_value());
    EXPECT_EQ(c_runner->verified_last_hb_->get_hash(), WoofDigest(a_hb));
  });
}

// C learns that A leads before A published anything, so its bootstrap finds
// no heartbeat; the pass that later verifies A's list bootstraps it all the
// same: a key C makes once it leads waits for nothing more than that.
TEST_F(LplLeaderBootstrapTest,
       AFollowerWhoseFirstReadFoundNoListIsBootstrappedByTheFirstItVerifies) {
  const lpl::LeaderInfo c = le.LeaderOf(le.env.c, le.env.device_c);
  a = le.LeaderOf(le.env.a, le.env.device_a);
  c_ctx->SetDeviceKey(le.env.device_c);
  const auto c_runner = le.LeadingRunner(c, c_ctx);
  c_runner->Locked([&](auto&, auto&) {
    c_runner->li_ = a;
    c_runner->is_leader_ = false;
  });
  le.pump.RunWhilePumping([&] { c_runner->SetLeaderInfo(c_ctx); });
  ASSERT_FALSE(c_runner->GetBootstrapStatus()->IsResolved()) << "the store held no list";

  PublishAsPreviousLeader(c.leader);
  le.pump.RunWhilePumping([&] {
    c_runner->WithLock(
        [&](std::unique_lock<std::mutex>& lock) { c_runner->runPassLocked(c_ctx, lock); });
  });
  c_runner->Locked([&](auto& state, auto&) { ASSERT_EQ(state.t, a_hb.data().counter()); });
  EXPECT_TRUE(c_runner->GetBootstrapStatus()->HasValue(c_ctx));
}

// A led with itself and C; B has taken over and published. A, no longer
// leading but still holding its key, signs a later heartbeat of its old list
// (which does not key B) with a counter far ahead of B's, and writes it
// under "hb". C learns that B
// leads while it holds both: B's term began after A's ended, so C follows
// B's list whatever A's counter says, wherever each of the two waits: the
// parameter is whether B's heartbeat is queued (and A's stored) or the other
// way round.
class LplPredecessorAfterTakeOverTest : public LplLeaderBootstrapTest,
                                        public ::testing::WithParamInterface<bool> {};

TEST_P(LplPredecessorAfterTakeOverTest,
       AFollowerPrefersTheLeadersHeartbeatToThePredecessorsLaterOne) {
  const lpl::LeaderInfo c = le.LeaderOf(le.env.c, le.env.device_c);
  const bool leaders_queued = GetParam();
  PublishAsPreviousLeader(c.leader);
  le.runner->Locked([&](auto&, auto&) { le.runner->prev_li_ = a; });
  SetLeaderInfo();
  const client::LPLHeartbeat b_hb = le.StoredHeartbeat();
  ASSERT_TRUE(le.SignatureVerifies(b_hb));

  client::LPLHeartbeat a_late;
  *a_late.mutable_data() = a_hb.data();
  a_late.mutable_data()->set_counter(b_hb.data().counter() + 1000);
  a_late.mutable_data()->mutable_annex_1()->set_first_heartbeat(false);
  a_late.mutable_data()->mutable_annex_1()->set_previous_heartbeat_hash(
      hashToProtoBytes(WoofDigest(a_hb)));
  a_late.set_leader_key_pack_hash(a.leader.get_pkp_hash());
  a_runner->stampAndSign(a_ctx, a_late, a);
  const client::LPLHeartbeat& queued = leaders_queued ? b_hb : a_late;
  const client::LPLHeartbeat& stored = leaders_queued ? a_late : b_hb;
  storeHeartbeat(le, stored);

  const auto c_runner = FollowerOfBAfterA(c);
  c_runner->OnLPLHeartbeat(c_ctx, queued);
  le.pump.RunWhilePumping([&] { c_runner->SetLeaderInfo(c_ctx); });

  EXPECT_THAT(Logged("setLeaderInfoLocked"),
              Not(Contains(HasSubstr("unable to bootstrap follower"))));
  c_runner->Locked([&](auto& state, auto&) {
    ASSERT_TRUE(c_runner->verified_last_hb_.has_value());
    EXPECT_EQ(c_runner->verified_last_hb_->get_hash(), WoofDigest(b_hb))
        << "C follows the heartbeat A signed after B took over";
    EXPECT_EQ(state.t, b_hb.data().counter());
    EXPECT_TRUE(state.isKeyed(le.leader.leader));
  });
}

INSTANTIATE_TEST_SUITE_P(WhereEachWaits, LplPredecessorAfterTakeOverTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("LeadersQueued")
                                             : std::string("PredecessorsQueued");
                         });

// B has applied nothing yet when the host names it after A. A's newest
// heartbeat, which kicks C, waits in B's queue; C writes A's older one,
// which still keys it, back into the store just before B takes over. B takes
// over the newest list of A's it holds: C stays out.
TEST_F(LplLeaderBootstrapTest, TakesOverThePredecessorsNewestHeartbeatItHolds) {
  const ParticipantInfoUser c = le.KeyedUser(le.env.c);
  PublishAsPreviousLeader(c);
  const client::LPLHeartbeat older = a_hb;
  a_runner->Locked([&](auto&, auto&) {
    a_runner->getNext()->kickParticipant(c, &a_runner->uid_by_participant_);
  });
  le.pump.RunWhilePumping([&] { a_runner->Broadcast(a_ctx, lpl::BroadcastCoalesceMode::Auto); });
  const client::LPLHeartbeat newest = le.StoredHeartbeat();
  ASSERT_GT(newest.data().counter(), older.data().counter());

  le.runner->Locked([&](auto&, auto&) {
    le.runner->li_ = a;
    le.runner->is_leader_ = false;
  });
  le.runner->OnLPLHeartbeat(le.worker_ctx, newest);
  le.runner->OnLeaderChange(le.worker_ctx, le.leader);
  storeHeartbeat(le, older);
  const std::size_t written_by_a = le.WrittenLinks().size();
  SetLeaderInfo();

  le.runner->Locked([&](auto& state, auto&) {
    EXPECT_TRUE(le.runner->is_leader_);
    EXPECT_FALSE(state.isKeyed(c));
  });
  const auto links = le.WrittenLinks();
  ASSERT_GT(links.size(), written_by_a);
  for (std::size_t i = written_by_a; i < links.size(); ++i) {
    for (const auto& member : links[i].link.state().keyed()) {
      EXPECT_NE(member.key_pack_hash(), c.get_pkp_hash()) << "B published C keyed";
    }
  }
}

// A led with itself and C, then published C's departure; the heartbeat in
// the store, signed by A, names that link at a later version than the
// link's own. B's take-over refuses it once its playback has begun: B takes
// nothing of A's list and records no departure, and publishes its own list.
TEST_F(LplLeaderBootstrapTest, TakesNothingOverOfAHeartbeatRefusedAfterItsPlayback) {
  const ParticipantInfoUser c = le.KeyedUser(le.env.c);
  PublishAsPreviousLeader(c);
  a_runner->Locked([&](auto&, auto&) {
    a_runner->getNext()->removeParticipant(c, &a_runner->uid_by_participant_);
  });
  le.pump.RunWhilePumping([&] { a_runner->Broadcast(a_ctx, lpl::BroadcastCoalesceMode::Auto); });
  client::LPLHeartbeat refused = le.StoredHeartbeat();
  refused.mutable_data()->set_version(refused.data().version() + 1);
  a_runner->stampAndSign(a_ctx, refused, a);
  storeHeartbeat(le, refused);
  const std::size_t written_by_a = le.WrittenLinks().size();

  le.runner->Locked([&](auto&, auto&) { le.runner->prev_li_ = a; });
  SetLeaderInfo();

  EXPECT_THAT(Logged("bootstrapLeaderInitAndBroadcast"),
              Contains(AllOf(HasSubstr("bootstrap previous heartbeat: "),
                             HasSubstr("is not the heartbeat's"))));
  le.runner->Locked([&](auto& state, auto&) {
    EXPECT_TRUE(le.runner->is_leader_);
    EXPECT_FALSE(state.isKeyed(a.leader));
    EXPECT_FALSE(state.isLeft(c)) << "B took A's departure of C";
  });
  EXPECT_FALSE(le.runner->leftWithKeyPack(c));
  EXPECT_NO_THROW(le.runner->CheckDeviceKey(le.worker_ctx, c.get_uid(), c.get_device_id(),
                                            EdDSAPublicKeyHex(std::string(64, '0'))))
      << "C's device key was recorded as departed";
  const auto links = le.WrittenLinks();
  ASSERT_GT(links.size(), written_by_a);
  EXPECT_THAT(links.back().link.state().keyed(), SizeIs(1)) << "B published what it refused";
  EXPECT_THAT(links.back().link.state().left(), IsEmpty());
}

// A signed a list naming generation 0x300. B takes over a list that lags
// it: A's tail link is gone from the store. B numbers above only what it
// took: neither A's heartbeat it could not apply nor what anybody else
// wrote under "hb" moves the generation it numbers from.
struct LaggingTakeOver {
  const char* name;
  // Stores what "hb" holds when B takes over, given A's heartbeat.
  void (*store)(LplLeaderEnv& le, const client::LPLHeartbeat& a_hb);
};

class LplLaggingTakeOverTest : public LplLeaderBootstrapTest,
                               public ::testing::WithParamInterface<LaggingTakeOver> {};

TEST_P(LplLaggingTakeOverTest, NumbersAboveOnlyWhatItTook) {
  const ParticipantInfoUser c = le.KeyedUser(le.env.c);
  a_ctx->SetDeviceKey(le.env.device_a);
  a = le.LeaderOf(le.env.a, le.env.device_a);
  a_runner = le.LeadingRunner(a, a_ctx);
  a_runner->Locked([&](lpl::State& state, auto&) {
    state.mk_seqno = 0x300;
    for (const auto& user : {a.leader, c}) {
      a_runner->getNext()->addKeyedParticipant(user, &a_runner->uid_by_participant_);
    }
  });
  le.pump.RunWhilePumping([&] { a_runner->Broadcast(a_ctx, lpl::BroadcastCoalesceMode::Force); });
  a_hb = le.StoredHeartbeat();
  ASSERT_EQ(a_hb.data().key_sequence(), 0x300u);
  for (const auto& link : le.WrittenLinks()) le.env.app.DeleteMeetingValue(link.key);
  GetParam().store(le, a_hb);

  le.runner->Locked([&](auto&, auto&) { le.runner->prev_li_ = a; });
  SetLeaderInfo();
  le.runner->Locked([&](auto& state, auto&) {
    EXPECT_TRUE(le.runner->is_leader_);
    EXPECT_FALSE(state.isKeyed(c)) << "the list taken over applied";
  });
  EXPECT_EQ(le.runner->SignedGeneration(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Stored, LplLaggingTakeOverTest,
    ::testing::Values(LaggingTakeOver{"ThePredecessorsHeartbeat",
                                      [](LplLeaderEnv&, const client::LPLHeartbeat&) {}},
                      LaggingTakeOver{"ASecondWritersHeartbeatNamingMore",
                                      [](LplLeaderEnv& le, const client::LPLHeartbeat& a_hb) {
                                        client::LPLHeartbeat forged = a_hb;
                                        forged.mutable_data()->set_key_sequence(0x900);
                                        storeHeartbeat(le, forged);
                                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// The same race, with B following A first: B has verified A's older
// heartbeat, which keys C, when A's newest, which kicks C, reaches B's queue
// just before or just after the host names B. B takes over the newest list
// of A's that arrived before the naming, whatever it verified before; one
// that arrives after may be A's answer to the naming, and is judged only for
// the lock it carries.
struct QueuedAroundTheNaming {
  const char* name;
  // A's heartbeats after the one B verified, the first of which kicks C,
  // and how many of them reach B's queue before the naming.
  int signed_by_a;
  int before;
  friend void PrintTo(const QueuedAroundTheNaming& row, std::ostream* os) { *os << row.name; }
};

class LplTakeOverFromTheQueueTest : public LplLeaderBootstrapTest,
                                    public ::testing::WithParamInterface<QueuedAroundTheNaming> {};

TEST_P(LplTakeOverFromTheQueueTest, TakesOverThePredecessorsNewestHeartbeatQueuedBeforeTheNaming) {
  const ParticipantInfoUser c = le.KeyedUser(le.env.c);
  PublishAsPreviousLeader(c);
  le.runner->Locked([&](auto&, auto&) {
    le.runner->li_ = a;
    le.runner->is_leader_ = false;
  });
  SetLeaderInfo();
  le.runner->Locked([&](auto& state, auto&) {
    ASSERT_FALSE(le.runner->is_leader_);
    ASSERT_TRUE(state.isKeyed(c)) << "B follows A's list";
    // As once B has verified a heartbeat chained from the one before.
    le.runner->hb_chain_failures_left_ = 0;
  });

  a_runner->Locked([&](auto&, auto&) {
    a_runner->getNext()->kickParticipant(c, &a_runner->uid_by_participant_);
  });
  std::vector<client::LPLHeartbeat> signed_by_a;
  for (int i = 0; i < GetParam().signed_by_a; ++i) {
    le.pump.RunWhilePumping([&] { a_runner->Broadcast(a_ctx, lpl::BroadcastCoalesceMode::Auto); });
    signed_by_a.push_back(le.StoredHeartbeat());
    ASSERT_GT(signed_by_a.back().data().counter(), a_hb.data().counter());
  }
  for (int i = 0; i < GetParam().signed_by_a; ++i) {
    if (i == GetParam().before) le.runner->OnLeaderChange(le.worker_ctx, le.leader);
    le.runner->OnLPLHeartbeat(le.worker_ctx, signed_by_a[i]);
  }
  if (GetParam().before == GetParam().signed_by_a) {
    le.runner->OnLeaderChange(le.worker_ctx, le.leader);
  }

  const std::size_t written_by_a = le.WrittenLinks().size();
  // B's first write may compare against a heartbeat the store no longer
  // holds: its echo never comes, and the clock moves on.
  le.RunWithClock([&] { le.runner->SetLeaderInfo(le.worker_ctx); });

  const bool kicked = GetParam().before > 0;
  le.runner->Locked([&](auto& state, auto&) {
    EXPECT_TRUE(le.runner->is_leader_);
    EXPECT_EQ(state.isKeyed(c), !kicked);
  });
  const auto links = le.WrittenLinks();
  ASSERT_GT(links.size(), written_by_a);
  for (std::size_t i = written_by_a; i < links.size(); ++i) {
    const auto& keyed = links[i].link.state().keyed();
    EXPECT_EQ(
        std::any_of(keyed.begin(), keyed.end(),
                    [&](const auto& member) { return member.key_pack_hash() == c.get_pkp_hash(); }),
        !kicked)
        << "link " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Queued, LplTakeOverFromTheQueueTest,
                         ::testing::Values(QueuedAroundTheNaming{"BeforeTheNaming", 1, 1},
                                           // The newest does not chain from
                                           // the one B verified.
                                           QueuedAroundTheNaming{"TwoBeforeTheNaming", 2, 2},
                                           QueuedAroundTheNaming{"AfterTheNaming", 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every heartbeat write refused, each compare-and-set against A's last
// heartbeat and the plain write over the stored value after it: the
// bootstrap ends after five attempts with the status open. The list taken
// over from A was published once, and it stays the list to publish.
TEST_F(LplLeaderBootstrapTest, FiveRefusedWritesKeepTheListTakenOverAndLeaveTheStatusOpen) {
  const ParticipantInfoUser c = le.KeyedUser(le.env.c);
  PublishAsPreviousLeader(c);
  le.runner->Locked([&](auto&, auto&) { le.runner->prev_li_ = a; });
  const int before = le.links_setter.heartbeat_attempts;
  le.links_setter.refuse_heartbeats = true;
  SetLeaderInfo();
  EXPECT_EQ(le.links_setter.heartbeat_attempts - before, 10);
  std::vector<std::string> attempts;
  for (const std::string& line : Logged("bootstrapLeaderInitAndBroadcast")) {
    if (line.starts_with("failed to broadcast: attempt: ")) attempts.push_back(line.substr(30));
  }
  EXPECT_THAT(attempts, ElementsAre("0", "1", "2", "3", "4"));
  EXPECT_THAT(Logged("bootstrapLeaderInitAndBroadcast"), Contains("failed to init and broadcast"));
  EXPECT_THAT(Logged("setLeaderInfoLocked"),
              Contains(HasSubstr("unable to bootstrap leader: 1: failed to SetMeetingValue")));
  EXPECT_FALSE(le.runner->GetBootstrapStatus()->IsResolved());
  const auto links = le.WrittenLinks();
  ASSERT_THAT(links, SizeIs(2));
  EXPECT_EQ(links[1].link.state().keyed_size(), 3);
  le.runner->Locked([&](auto& state, auto&) {
    EXPECT_TRUE(state.isKeyed(a.leader));
    EXPECT_TRUE(state.isKeyed(c));
    ASSERT_TRUE(le.runner->verified_last_hb_.has_value());
    EXPECT_EQ(le.runner->verified_last_hb_->get_hash(), WoofDigest(a_hb));
  });
}

// B's take-over fails a write of its own, a link's or, five times, the
// heartbeat's: the take-over counts as one failed pass towards the give-up,
// as each pass after it that writes them again does.
class LplFailedTakeOverWriteTest : public LplLeaderBootstrapTest,
                                   public ::testing::WithParamInterface<bool> {};

TEST_P(LplFailedTakeOverWriteTest, CountsAsAFailedPass) {
  const bool links = GetParam();
  PublishAsPreviousLeader(le.KeyedUser(le.env.c));
  le.runner->Locked([&](auto&, auto&) { le.runner->prev_li_ = a; });
  (links ? le.links_setter.refuse : le.links_setter.refuse_heartbeats) = true;
  SetLeaderInfo();
  EXPECT_FALSE(le.runner->GetBootstrapStatus()->IsResolved());
  le.runner->Locked([&](auto& state, auto&) {
    EXPECT_EQ(state.hb_fails, 1);
    EXPECT_THAT(state.hb_fail_reasons, ElementsAre(static_cast<HeartbeatFailureServerReason>(1)));
  });
}

INSTANTIATE_TEST_SUITE_P(Writes, LplFailedTakeOverWriteTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Link" : "Heartbeat"; });

// B followed A and counted A's silence: nine failures, the first long past
// the give-up's window. A's list is stored and B applied it already, or no
// list is stored at all: either way the take-over applies no list anew.
// Named after A, B starts its own count at the take-over: the take-over's
// failed write (a link's or the heartbeat's) is its first, and one failed
// write tells the host of no failure.
struct FollowersFailuresCase {
  const char* name;
  bool a_listed;
  bool links;
};

class LplFollowersFailuresAtTakeOverTest
    : public LplLeaderBootstrapTest,
      public ::testing::WithParamInterface<FollowersFailuresCase> {};

TEST_P(LplFollowersFailuresAtTakeOverTest, StayTheFollowers) {
  if (GetParam().a_listed) {
    PublishAsPreviousLeader(le.KeyedUser(le.env.c));
    BFollowsA();
  }
  NameBAfterA();
  const std::int64_t named_at = le.env.user.clock.MonotonicTime();
  le.runner->Locked([&](lpl::State& state, auto&) {
    for (int i = 0; i < 9; ++i) {
      state.record_fail("no heartbeat", static_cast<HeartbeatFailureServerReason>(4));
    }
    state.hb_fails_reset_time =
        named_at - std::chrono::nanoseconds(std::chrono::minutes(10)).count();
  });
  (GetParam().links ? le.links_setter.refuse : le.links_setter.refuse_heartbeats) = true;
  SetLeaderInfo();
  le.runner->Locked([&](lpl::State& state, auto&) {
    EXPECT_TRUE(le.runner->is_leader_);
    EXPECT_EQ(state.hb_fails, 1);
    EXPECT_THAT(state.hb_fail_reasons, ElementsAre(static_cast<HeartbeatFailureServerReason>(1)));
    EXPECT_GE(state.hb_fails_reset_time, named_at);
    le.runner->giveUpLocked(le.worker_ctx);
  });
  EXPECT_THAT(le.listener.failures(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Predecessors, LplFollowersFailuresAtTakeOverTest,
    ::testing::Values(FollowersFailuresCase{"NoListStoredLinkRefused", false, true},
                      FollowersFailuresCase{"NoListStoredHeartbeatRefused", false, false},
                      FollowersFailuresCase{"ListAppliedLinkRefused", true, true},
                      FollowersFailuresCase{"ListAppliedHeartbeatRefused", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A lists c, then adds d: that list's links are written and its heartbeat
// is lost (the store keeps A's first) or lands. B followed A's first list,
// or never followed A. The lead moves to B, and A hears of it before B's
// take-over, after it, or never (A left). Whatever the store named stays
// stored until B took it over, and what B's take-over did not read stays
// while B leads, as B judges A's late heartbeats; once the lead moved on
// and A verified the next lead's heartbeat, no link of A's lead is stored:
// B deletes the links its take-over read, A the rest, among them a lost
// list's, which no stored heartbeat names.
enum class AHears { kFirst, kAfter, kNever };

struct EndedLeadLinksCase {
  const char* name;
  bool landed;
  AHears a_hears;
  bool b_followed;
};

class LplEndedLeadLinksTest : public LplLeaderBootstrapTest,
                              public ::testing::WithParamInterface<EndedLeadLinksCase> {
 protected:
  // A applies the change that names B after `previous`, as its worker does.
  void AHearsOfB(const lpl::LeaderInfo& previous) {
    a_runner->Locked([&](auto&, auto&) {
      ++a_runner->leader_changes_;
      a_runner->prev_li_ = previous;
      a_runner->li_ = le.leader;
      a_runner->pending_set_leader_ = true;
    });
    le.pump.RunWhilePumping([&] { a_runner->SetLeaderInfo(a_ctx); });
  }

  bool Stored(const std::string& key) const { return le.env.app.Value(key).has_value(); }
};

TEST_P(LplEndedLeadLinksTest, AreDeletedOnceALaterLeadsHeartbeatIsVerified) {
  const EndedLeadLinksCase& row = GetParam();
  const ParticipantInfoUser c = le.KeyedUser(le.env.c);
  const ParticipantInfoUser d = le.KeyedUsers(1)[0];
  PublishAsPreviousLeader(c);
  if (row.b_followed) BFollowsA();
  a_runner->Locked([&](auto&, auto&) {
    a_runner->getNext()->addKeyedParticipant(d, &a_runner->uid_by_participant_);
  });
  le.links_setter.refuse_heartbeats = !row.landed;
  le.pump.RunWhilePumping([&] {
    try {
      a_runner->Broadcast(a_ctx, lpl::BroadcastCoalesceMode::Auto);
    } catch (const SetMeetingValueException&) {
      EXPECT_FALSE(row.landed);
    }
  });
  le.links_setter.refuse_heartbeats = false;
  const auto a_links = le.WrittenLinks();
  ASSERT_THAT(a_links, SizeIs(2));
  ASSERT_EQ(lpl::Runner::linkKey(le.StoredHeartbeat().data().tail().hash_text()),
            a_links[row.landed ? 1 : 0].key);

  if (row.a_hears == AHears::kFirst) {
    AHearsOfB(a);
    for (const auto& link : a_links) EXPECT_TRUE(Stored(link.key)) << "before B's take-over";
  }
  NameBAfterA();
  SetLeaderInfo();
  le.runner->Locked([&](lpl::State& state, auto&) {
    EXPECT_TRUE(le.runner->is_leader_);
    EXPECT_TRUE(state.isKeyed(c));
    EXPECT_EQ(state.isKeyed(d), row.landed) << "B took over the list the store named";
  });
  ASSERT_TRUE(le.SignatureVerifies(le.StoredHeartbeat()));
  if (row.a_hears == AHears::kAfter) {
    AHearsOfB(a);
    le.Broadcast();
  }
  if (row.a_hears != AHears::kNever) {
    // B's heartbeat as A's next pass takes it.
    Apply(*a_runner, a_ctx, le.leader, le.StoredHeartbeat());
    a_runner->Locked([&](lpl::State& state, auto&) { EXPECT_TRUE(state.isKeyed(c)); });
    if (!row.landed) {
      EXPECT_TRUE(Stored(a_links[1].key)) << "while B leads";
    }
    // The host names B again: a lead after B's first.
    le.runner->Locked([&](auto&, auto&) {
      ++le.runner->leader_changes_;
      le.runner->prev_li_ = le.leader;
      le.runner->pending_set_leader_ = true;
    });
    SetLeaderInfo();
    AHearsOfB(le.leader);
    le.Broadcast();
    Apply(*a_runner, a_ctx, le.leader, le.StoredHeartbeat());
  }
  for (const auto& link : a_links) EXPECT_FALSE(Stored(link.key)) << link.key;
  EXPECT_TRUE(Stored(lpl::Runner::linkKey(le.StoredHeartbeat().data().tail().hash_text())))
      << "the chain B's heartbeat names";
}

INSTANTIATE_TEST_SUITE_P(
    Heartbeats, LplEndedLeadLinksTest,
    ::testing::Values(EndedLeadLinksCase{"LostAHearsFirst", false, AHears::kFirst, false},
                      EndedLeadLinksCase{"LostAHearsAfter", false, AHears::kAfter, false},
                      EndedLeadLinksCase{"LostBFollowedAHearsAfter", false, AHears::kAfter, true},
                      EndedLeadLinksCase{"LandedAHearsFirst", true, AHears::kFirst, false},
                      EndedLeadLinksCase{"LandedAHearsAfter", true, AHears::kAfter, false},
                      EndedLeadLinksCase{"LandedAGone", true, AHears::kNever, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The meeting being left refuses B's writes (its setter is shut first, as a
// leave does, while B's worker may be in a pass): the leave ends that work.
// Neither the take-over nor a later heartbeat pass retries a write, logs a
// failure at the error level or counts a heartbeat failure; a refusal while
// the meeting goes on still is one (the row above).
struct LeftWhileLeading {
  const char* name;
  bool taking_over;
};

class LplMeetingLeftWhileLeadingTest : public LplLeaderBootstrapTest,
                                       public ::testing::WithParamInterface<LeftWhileLeading> {};

TEST_P(LplMeetingLeftWhileLeadingTest, EndsItsWorkWithNoFailure) {
  const ParticipantInfoUser c = le.KeyedUser(le.env.c);
  PublishAsPreviousLeader(c);
  le.runner->Locked([&](auto&, auto&) { le.runner->prev_li_ = a; });
  if (!GetParam().taking_over) SetLeaderInfo();
  const std::size_t before = le.env.user.logger.entries().size();
  const int attempts = le.links_setter.heartbeat_attempts;
  const int fails =
      le.runner->Locked([](const lpl::State& state, auto&) { return state.hb_fails; });
  le.links_setter.Shutdown();
  if (GetParam().taking_over) {
    SetLeaderInfo();
  } else {
    le.runner->Locked([&](auto&, auto&) { le.runner->force_heartbeat_ = true; });
    le.pump.RunWhilePumping([&] {
      le.runner->WithLock([&](std::unique_lock<std::mutex>& lock) {
        le.runner->runPassLocked(le.worker_ctx, lock);
      });
    });
  }
  std::vector<std::string> errors;
  const auto entries = le.env.user.logger.entries();
  for (std::size_t i = before; i < entries.size(); ++i) {
    if (entries[i].level == LogLevel_Error) errors.push_back(entries[i].line);
  }
  EXPECT_THAT(errors, IsEmpty());
  EXPECT_LE(le.links_setter.heartbeat_attempts - attempts, 1);
  EXPECT_EQ(le.runner->Locked([](const lpl::State& state, auto&) { return state.hb_fails; }),
            fails);
}

INSTANTIATE_TEST_SUITE_P(Passes, LplMeetingLeftWhileLeadingTest,
                         ::testing::Values(LeftWhileLeading{"TakingOverTheLead", true},
                                           LeftWhileLeading{"InAHeartbeatPass", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// When B's host locks or unlocks the meeting before B's list is its own.
struct LockAskedEarly {
  const char* name;
  bool a_locked;
  bool asked;
  // Asked while the bootstrap reads A's link, or before it, while B is
  // named leader but has not taken up the lead.
  bool during_link_read;
  // Asked again at once, the opposite: the last ask wins.
  std::optional<bool> asked_again;
};

void PrintTo(const LockAskedEarly& c, std::ostream* os) { *os << c.name; }

class LplLeaderTakeOverLockTest : public LplLeaderBootstrapTest,
                                  public ::testing::WithParamInterface<LockAskedEarly> {};

// Whatever A's list held, the list B publishes first holds what B's host
// asked, and so does B's list after it.
TEST_P(LplLeaderTakeOverLockTest, HoldsFromTheFirstPublication) {
  const LockAskedEarly& c = GetParam();
  ParticipantRoles host;
  host.SetHost();
  le.env.app.SetRoles(le.env.b, host);
  PublishAsPreviousLeader(le.KeyedUser(le.env.c), c.a_locked);
  const auto a_links = le.WrittenLinks();
  ASSERT_THAT(a_links, SizeIs(1));
  ASSERT_EQ(a_links[0].link.state().annex_1().locked(), c.a_locked);

  const bool wanted = c.asked_again.value_or(c.asked);
  const auto ask = [&] {
    const auto ctx = Context::NewWorkerThreadContext(Context::JB_MEETING);
    ctx->SetDeviceKey(le.device_b);
    le.pump.RunWhilePumping([&] {
      le.runner->SetMeetingLock(ctx, c.asked);
      if (c.asked_again) le.runner->SetMeetingLock(ctx, *c.asked_again);
    });
  };
  bool asked = false;
  NameBAfterA();
  if (c.during_link_read) {
    // On the host's thread while the bootstrap waits for the link.
    le.env.app.BeforeNextRead(a_links[0].key, [&] {
      ask();
      asked = true;
    });
  } else {
    ask();
    asked = true;
  }
  SetLeaderInfo();
  ASSERT_TRUE(asked);

  const auto links = le.WrittenLinks();
  ASSERT_THAT(links, SizeIs(2));
  EXPECT_EQ(links[1].link.state().annex_1().locked(), wanted);
  EXPECT_THAT(links[1].link.state().keyed(), SizeIs(3)) << "A's list was taken over";
  EXPECT_TRUE(le.SignatureVerifies(le.StoredHeartbeat())) << "B's heartbeat is in the store";
  le.runner->Locked([&](lpl::State& state, auto&) {
    EXPECT_EQ(state.is_locked, wanted);
    EXPECT_EQ(le.runner->pending_lock_request_, nullptr);
  });
}

INSTANTIATE_TEST_SUITE_P(
    AskedBeforeTheListIsTheLeaders, LplLeaderTakeOverLockTest,
    ::testing::Values(LockAskedEarly{"LockNamedNotYetLeading", false, true, false, std::nullopt},
                      LockAskedEarly{"UnlockNamedNotYetLeading", true, false, false, std::nullopt},
                      LockAskedEarly{"LockDuringLinkRead", false, true, true, std::nullopt},
                      LockAskedEarly{"UnlockDuringLinkRead", true, false, true, std::nullopt},
                      LockAskedEarly{"LockThenUnlockDuringLinkRead", false, true, true, false},
                      LockAskedEarly{"UnlockThenLockDuringLinkRead", true, false, true, true}),
    [](const ::testing::TestParamInfo<LockAskedEarly>& info) { return info.param.name; });

// B's host, B following, asked A for the lock; A applied it and A's host
// then unlocked again, in links B walks when it takes the lead. The request
// was answered by the list: the unlock, the later of the two, holds in B's
// first publication, and no host asked for the lock again.
TEST_F(LplLeaderBootstrapTest, AFollowersRequestTheListAnsweredIsNotAppliedOnTakingTheLead) {
  ParticipantRoles host;
  host.SetHost();
  le.env.app.SetRoles(le.env.b, host);
  PublishAsPreviousLeader(le.KeyedUser(le.env.c));
  lpl::LeaderInfo b;
  le.runner->Locked([&](auto&, auto&) {
    b = le.runner->li_;
    le.runner->li_ = a;
    le.runner->is_leader_ = false;
  });
  const auto b_ctx = Context::NewWorkerThreadContext(Context::JB_MEETING);
  b_ctx->SetDeviceKey(le.device_b);
  le.pump.RunWhilePumping([&] { le.runner->SetMeetingLock(b_ctx, true); });
  le.runner->Locked(
      [&](auto&, auto&) { ASSERT_NE(le.runner->pending_lock_request_, nullptr) << "B asked A"; });
  for (const bool locked : {true, false}) {
    le.pump.RunWhilePumping([&] {
      a_runner->SetMeetingLock(a_ctx, locked);
      a_runner->Broadcast(a_ctx, lpl::BroadcastCoalesceMode::Auto);
    });
  }
  const auto a_links = le.WrittenLinks();
  ASSERT_THAT(a_links, SizeIs(3));
  ASSERT_TRUE(a_links[1].link.state().annex_1().locked());
  ASSERT_FALSE(a_links[2].link.state().annex_1().locked());

  le.runner->Locked([&](auto&, auto&) {
    le.runner->li_ = b;
    le.runner->prev_li_ = a;
    le.runner->pending_set_leader_ = true;
  });
  SetLeaderInfo();

  const auto links = le.WrittenLinks();
  ASSERT_THAT(links, SizeIs(4));
  EXPECT_FALSE(links[3].link.state().annex_1().locked()) << "A's host's unlock was undone";
  le.runner->Locked([&](lpl::State& state, auto&) { EXPECT_FALSE(state.is_locked); });
}

// B's host locks while B takes A's list over, and hands the lead on to C
// before B has published. Whatever B does then, the lock is not lost: B
// publishes a heartbeat of its own with the lock, or it publishes nothing
// and keeps the request for C. A heartbeat that names C but that C did not
// sign is neither.
TEST_F(LplLeaderBootstrapTest, ALockAskedAsTheLeadMovesOnIsKeptForTheNextLeader) {
  ParticipantRoles host;
  host.SetHost();
  le.env.app.SetRoles(le.env.b, host);
  PublishAsPreviousLeader(le.KeyedUser(le.env.c));
  const auto a_links = le.WrittenLinks();
  ASSERT_THAT(a_links, SizeIs(1));
  const lpl::LeaderInfo c = le.LeaderOf(le.env.c, DeviceKey::KeyGen());
  NameBAfterA();
  bool asked = false;
  le.env.app.BeforeNextRead(a_links[0].key, [&] {
    const auto ctx = Context::NewWorkerThreadContext(Context::JB_MEETING);
    ctx->SetDeviceKey(le.device_b);
    le.pump.RunWhilePumping([&] {
      le.runner->SetMeetingLock(ctx, true);
      le.runner->OnLeaderChange(ctx, c);
    });
    asked = true;
  });
  SetLeaderInfo();
  ASSERT_TRUE(asked);

  const client::LPLHeartbeat stored = le.StoredHeartbeat();
  if (stored.leader_key_pack_hash() == a_hb.leader_key_pack_hash()) {
    le.runner->Locked([&](auto&, auto&) {
      ASSERT_NE(le.runner->pending_lock_request_, nullptr) << "nothing published, request lost";
      EXPECT_TRUE(le.runner->pending_lock_request_->request.sigmat_transport().lock());
    });
    return;
  }
  EXPECT_NE(stored.leader_key_pack_hash(), c.leader.get_pkp_hash()) << "B's heartbeat names C";
  EXPECT_TRUE(le.SignatureVerifies(stored)) << "B's heartbeat is bound to B";
  const auto links = le.WrittenLinks();
  ASSERT_THAT(links, SizeIs(2));
  EXPECT_TRUE(links[1].link.state().annex_1().locked());
}

// A, the meeting's host, locks the meeting as its lead moves to B: A's
// locked heartbeat is delivered to B while B's take-over reads the stored
// heartbeat for the departures it records. B takes over A's
// older list, and judges the later heartbeat for its lock all the same: B's
// first publication holds the lock.
TEST_F(LplLeaderBootstrapTest, APredecessorsLockDeliveredWhileTheStoreIsReadHolds) {
  ParticipantRoles host;
  host.SetHost();
  le.env.app.SetRoles(le.env.a, host);
  PublishAsPreviousLeader(le.KeyedUser(le.env.c));
  const auto a_links = le.WrittenLinks();
  ASSERT_THAT(a_links, SizeIs(1));
  a_runner->Locked([&](lpl::State& state, auto&) {
    state.is_locked = true;
    a_runner->force_link_ = true;
  });
  le.pump.RunWhilePumping([&] { a_runner->Broadcast(a_ctx, lpl::BroadcastCoalesceMode::Auto); });
  const client::LPLHeartbeat locked = le.StoredHeartbeat();
  ASSERT_NE(locked.data().tail().hash_text(), a_hb.data().tail().hash_text());
  storeHeartbeat(le, a_hb);
  NameBAfterA();
  le.runner->Locked([&](auto&, auto&) {
    le.runner->predecessor_clock_when_named_ = std::numeric_limits<std::int64_t>::max();
  });
  bool delivered = false;
  // After the walk of A's list taken over, the next read of the store is the
  // one for its departures.
  le.env.app.BeforeNextRead(a_links[0].key, [&] {
    le.env.app.BeforeNextRead(kMeetingValueHeartbeatKey, [&] {
      le.runner->OnLPLHeartbeat(le.worker_ctx, locked);
      delivered = true;
    });
  });
  SetLeaderInfo();
  ASSERT_TRUE(delivered);

  const auto links = le.WrittenLinks();
  ASSERT_FALSE(links.empty());
  EXPECT_TRUE(links.back().link.state().annex_1().locked()) << "B's first list drops A's lock";
  le.runner->Locked([&](lpl::State& state, auto&) {
    EXPECT_TRUE(state.is_locked);
    EXPECT_EQ(le.runner->pending_lock_request_, nullptr);
  });
}

// Whether the last link B wrote lists `user` as keyed.
bool lastLinkKeys(const std::vector<LplLeaderEnv::StoredLink>& links,
                  const ParticipantInfoUser& user) {
  if (links.empty()) return false;
  for (const client::LPLMember& member : links.back().link.state().keyed()) {
    if (member.key_pack_hash() == user.get_pkp_hash()) return true;
  }
  return false;
}

// B's list takes a lock while B leads, and the host names C before any
// heartbeat of B's has published it. The lock is not lost: B, following,
// keeps it as its pending request for C, and its list shows what B
// published; when the host named B again meanwhile, B's first publication
// of its new lead holds it.
struct UnpublishedLockCase {
  const char* name;
  // Put on the list from a request that waited for the list to be B's, or
  // asked by B's host of B as leader.
  bool from_pending;
  // The lead moves while B's heartbeat write waits (and is refused), or
  // while B reads a newcomer's key pack.
  bool during_heartbeat_write;
  bool back_to_b;
};

void PrintTo(const UnpublishedLockCase& c, std::ostream* os) { *os << c.name; }

class LplUnpublishedLockTest : public LplLeaderBootstrapTest,
                               public ::testing::WithParamInterface<UnpublishedLockCase> {};

TEST_P(LplUnpublishedLockTest, IsKeptForTheNextLeadership) {
  const UnpublishedLockCase& c = GetParam();
  ParticipantRoles host;
  host.SetHost();
  le.env.app.SetRoles(le.env.b, host);
  le.AddPending(le.KeyedUsers(1));
  le.Broadcast();
  const auto ctx = Context::NewWorkerThreadContext(Context::JB_MEETING);
  ctx->SetDeviceKey(le.device_b);
  if (c.from_pending) {
    le.runner->Locked([&](auto&, auto&) {
      auto pending = std::make_unique<lpl::Runner::pendingMeetingLockRequest>();
      pending->request.mutable_sigmat_transport()->set_lock(true);
      le.runner->pending_lock_request_ = std::move(pending);
    });
    le.runner->WithLock([&](auto& lock) { le.runner->checkMeetingLocks(ctx, lock); });
  } else {
    le.pump.RunWhilePumping([&] { le.runner->SetMeetingLock(ctx, true); });
  }
  le.runner->Locked([&](lpl::State& state, auto&) {
    ASSERT_TRUE(state.is_locked) << "the lock is on B's list";
    ASSERT_EQ(le.runner->pending_lock_request_, nullptr);
  });

  const lpl::LeaderInfo next = le.LeaderOf(le.env.c, DeviceKey::KeyGen());
  bool moved = false;
  const auto move = [&] {
    le.runner->OnLeaderChange(ctx, next);
    if (c.back_to_b) le.runner->OnLeaderChange(ctx, le.leader);
    moved = true;
  };
  if (c.during_heartbeat_write) {
    le.links_setter.refuse_heartbeats = true;
    le.links_setter.before_heartbeat = move;
  } else {
    const ParticipantInfoUser newcomer = le.KeyedUsers(1, 1).front();
    le.env.app.BeforeNextRead(pkpHashToMeetingValueKey(protoBytesToHash(newcomer.get_pkp_hash())),
                              move);
    le.AddPending({newcomer});
  }
  try {
    le.Broadcast();
  } catch (const SetMeetingValueException&) {
    // The refused heartbeat, not written again for a lead that moved on.
  }
  ASSERT_TRUE(moved);
  le.links_setter.refuse_heartbeats = false;
  SetLeaderInfo();

  le.runner->Locked([&](lpl::State& state, auto&) {
    if (c.back_to_b) {
      EXPECT_TRUE(state.is_locked);
      EXPECT_EQ(le.runner->pending_lock_request_, nullptr);
      return;
    }
    EXPECT_FALSE(state.is_locked) << "B's list shows what B published";
    ASSERT_NE(le.runner->pending_lock_request_, nullptr) << "the lock was lost";
    EXPECT_TRUE(le.runner->pending_lock_request_->request.sigmat_transport().lock());
  });
  if (!c.back_to_b) return;
  const auto links = le.WrittenLinks();
  ASSERT_FALSE(links.empty());
  EXPECT_TRUE(links.back().link.state().annex_1().locked()) << "B's new lead published it";
  EXPECT_TRUE(le.SignatureVerifies(le.StoredHeartbeat()));
}

INSTANTIATE_TEST_SUITE_P(
    LeadMovesOn, LplUnpublishedLockTest,
    ::testing::Values(UnpublishedLockCase{"PendingDuringKeyPackRead", true, false, false},
                      UnpublishedLockCase{"AskedDuringKeyPackRead", false, false, false},
                      UnpublishedLockCase{"PendingDuringHeartbeatWrite", true, true, false},
                      UnpublishedLockCase{"AskedDuringHeartbeatWrite", false, true, false},
                      UnpublishedLockCase{"PendingAwayAndBackDuringKeyPackRead", true, false, true},
                      UnpublishedLockCase{"AskedAwayAndBackDuringHeartbeatWrite", false, true,
                                          true}),
    [](const ::testing::TestParamInfo<UnpublishedLockCase>& info) { return info.param.name; });

// The host names C and then B again while one of B's reads waits for it:
// the key pack of a newcomer B broadcasts, or, as B takes A's list over,
// "hb" or A's link; meanwhile somebody may store a value nobody signed
// under "hb", or delete it. The lead B held when the read began is over:
// that work writes no heartbeat. B publishes once it has taken the new lead
// up, in its own name, with what it had: the newcomer, or A's list.
enum class LeaderRead { kKeyPack, kTakeOverHeartbeat, kTakeOverLink };
enum class Meanwhile { kNothing, kForged, kDeleted };

struct AwayAndBack {
  const char* name;
  LeaderRead read;
  Meanwhile meanwhile;
};

void PrintTo(const AwayAndBack& c, std::ostream* os) { *os << c.name; }

class LplLeadAwayAndBackTest : public LplLeaderBootstrapTest,
                               public ::testing::WithParamInterface<AwayAndBack> {};

TEST_P(LplLeadAwayAndBackTest, PublishesNothingUntilTheLeadIsTakenUpAgain) {
  const AwayAndBack& c = GetParam();
  const ParticipantInfoUser member = le.KeyedUsers(1).front();
  std::string key;
  if (c.read == LeaderRead::kKeyPack) {
    le.Broadcast();
    le.AddPending({member});
    key = pkpHashToMeetingValueKey(protoBytesToHash(member.get_pkp_hash()));
  } else {
    PublishAsPreviousLeader(member);
    NameBAfterA();
    key = c.read == LeaderRead::kTakeOverLink ? le.WrittenLinks().at(0).key
                                              : std::string(kMeetingValueHeartbeatKey);
  }
  // A refused compare-and-set waits for its echo on the clock, which no
  // worker may wake on.
  le.StopWorker();
  const lpl::LeaderInfo next = le.LeaderOf(le.env.c, DeviceKey::KeyGen());
  bool moved = false;
  le.env.app.BeforeNextRead(key, [&] {
    le.runner->OnLeaderChange(le.worker_ctx, next);
    if (c.meanwhile == Meanwhile::kForged) {
      le.env.app.SetMeetingValue(kMeetingValueHeartbeatKey, {1, 0x0a, 0x01, 0x5a});
    } else if (c.meanwhile == Meanwhile::kDeleted) {
      le.env.app.DeleteMeetingValue(kMeetingValueHeartbeatKey);
    }
    le.runner->OnLeaderChange(le.worker_ctx, le.leader);
    moved = true;
  });
  const int written = le.links_setter.heartbeat_attempts;
  if (c.read == LeaderRead::kKeyPack) {
    le.Broadcast();
  } else {
    SetLeaderInfo();
  }
  ASSERT_TRUE(moved) << "the read waited for the host";
  EXPECT_EQ(le.links_setter.heartbeat_attempts, written) << "published for a lead it lost";
  le.runner->Locked([&](auto&, auto&) { EXPECT_TRUE(le.runner->pending_set_leader_); });

  le.RunWithClock([&] { le.runner->SetLeaderInfo(le.worker_ctx); });
  EXPECT_GT(le.links_setter.heartbeat_attempts, written);
  EXPECT_TRUE(le.SignatureVerifies(le.StoredHeartbeat()));
  EXPECT_TRUE(lastLinkKeys(le.WrittenLinks(), member));
}

// No row stores a value before the take-over reads "hb": what a leader
// that has verified no heartbeat makes of the store is another question.
INSTANTIATE_TEST_SUITE_P(
    Reads, LplLeadAwayAndBackTest,
    ::testing::Values(
        AwayAndBack{"KeyPackRead", LeaderRead::kKeyPack, Meanwhile::kNothing},
        AwayAndBack{"KeyPackReadHeartbeatForged", LeaderRead::kKeyPack, Meanwhile::kForged},
        AwayAndBack{"KeyPackReadHeartbeatDeleted", LeaderRead::kKeyPack, Meanwhile::kDeleted},
        AwayAndBack{"TakeOverHeartbeatRead", LeaderRead::kTakeOverHeartbeat, Meanwhile::kNothing},
        AwayAndBack{"TakeOverLinkRead", LeaderRead::kTakeOverLink, Meanwhile::kNothing},
        AwayAndBack{"TakeOverLinkReadHeartbeatForged", LeaderRead::kTakeOverLink,
                    Meanwhile::kForged}),
    [](const ::testing::TestParamInfo<AwayAndBack>& info) { return info.param.name; });

// A newcomer whose key pack arrives while B's bootstrap reads A's link is
// judged by the list B is taking over, not by the older list B followed:
// refused when A's list refuses it, and otherwise listed once its box is
// written, with its user id known, though the take-over commits the list
// and the ids it read whole. No list names it keyed before that box: not
// B's first publication, nor any once the lead ended before the box.
struct JoinDuringTakeOver {
  const char* name;
  bool a_locked;
  bool a_kicked_newcomer;
  // Whether the box is written, once asked for.
  bool lead_holds;
  bool listed;
};

void PrintTo(const JoinDuringTakeOver& c, std::ostream* os) { *os << c.name; }

class LplLeaderTakeOverJoinTest : public LplLeaderBootstrapTest,
                                  public ::testing::WithParamInterface<JoinDuringTakeOver> {};

TEST_P(LplLeaderTakeOverJoinTest, TheListTakenOverDecidesAndOnlyABoxWrittenLists) {
  const JoinDuringTakeOver& c = GetParam();
  const ParticipantInfoUser newcomer = le.KeyedUsers(1).front();
  std::vector<ParticipantInfoUser> kicked;
  if (c.a_kicked_newcomer) kicked.push_back(newcomer);
  PublishAsPreviousLeader(le.KeyedUser(le.env.c), c.a_locked, kicked);
  const auto a_links = le.WrittenLinks();
  ASSERT_THAT(a_links, SizeIs(1));
  // B followed an older list: open, and naming nobody kicked.
  le.runner->Locked([&](lpl::State& state, auto&) {
    ASSERT_FALSE(state.is_locked);
    ASSERT_FALSE(state.isKicked(newcomer));
    le.runner->prev_li_ = a;
    le.runner->pending_set_leader_ = true;
    le.runner->is_leader_ = false;
  });
  // The join comes on the meeting's worker while the bootstrap waits for
  // the link: it waits in turn for the verdict of the list taken over.
  // A, C and B, and the newcomer once listed.
  const auto lists_newcomer = [&](const LplLeaderEnv::StoredLink& link) {
    return link.link.state().keyed_size() == 4;
  };
  std::future<bool> join;
  bool waited = false;
  bool boxed_asked = false;
  bool listed_before_box = false;
  le.env.app.BeforeNextRead(a_links[0].key, [&] {
    const int waiting = le.env.user.clock.waiters();
    join = std::async(std::launch::async, [&] {
      const auto ctx = Context::NewWorkerThreadContext(Context::JB_MEETING);
      ctx->SetDeviceKey(le.device_b);
      try {
        // Cached as the meeting's intake caches the newcomer's mapping
        // before its box: the list's conversion reads the cache alone.
        le.runner->keyPacks().GetWithPKPHash(ctx, protoBytesToHash(newcomer.get_pkp_hash()),
                                             PKPVerifyMode::kFull);
        return le.runner->AddKeyedParticipant(ctx, newcomer, [&] {
          // Under the list's lock.
          boxed_asked = true;
          const auto written = le.WrittenLinks();
          listed_before_box = le.runner->state_->isKeyed(newcomer) ||
                              (le.runner->next_ && le.runner->next_->isKeyed(newcomer)) ||
                              std::any_of(written.begin(), written.end(), lists_newcomer);
          return c.lead_holds;
        });
      } catch (const std::exception&) {
        return false;
      }
    });
    while (join.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           le.env.user.clock.waiters() <= waiting) {
      std::this_thread::yield();
    }
    waited = join.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  });
  SetLeaderInfo();
  ASSERT_TRUE(join.valid()) << "the link was read";
  EXPECT_TRUE(waited) << "the join waited for the list taken over";
  const bool boxed = join.get();

  const auto links = le.WrittenLinks();
  ASSERT_GE(links.size(), 2u);
  EXPECT_EQ(links[1].link.state().annex_1().locked(), c.a_locked);
  EXPECT_EQ(boxed, c.listed);
  EXPECT_EQ(boxed_asked, !c.a_locked && !c.a_kicked_newcomer) << "a refused newcomer is boxed";
  EXPECT_FALSE(listed_before_box) << "listed keyed before its box was written";
  le.runner->Locked([&](lpl::State& state, const std::shared_ptr<lpl::State>& next) {
    // Published since, or in the list to publish next.
    EXPECT_EQ(state.isKeyed(newcomer) || (next != nullptr && next->isKeyed(newcomer)), c.listed)
        << "keyed against the list B followed";
    EXPECT_EQ(state.isKicked(newcomer), c.a_kicked_newcomer);
  });
  const auto uid = le.runner->UIDForParticipant(le.worker_ctx, newcomer.get_participant());
  if (c.listed) {
    EXPECT_EQ(uid, newcomer.get_uid()) << "the id recorded at the join was written over";
  }
}

INSTANTIATE_TEST_SUITE_P(
    JoinedWhileTheListIsTakenOver, LplLeaderTakeOverJoinTest,
    ::testing::Values(JoinDuringTakeOver{"LockedByThePredecessor", true, false, true, false},
                      JoinDuringTakeOver{"KickedByThePredecessor", false, true, true, false},
                      JoinDuringTakeOver{"OpenMeeting", false, false, true, true},
                      JoinDuringTakeOver{"OpenMeetingTheLeadEndsBeforeTheBox", false, false, false,
                                         false}),
    [](const ::testing::TestParamInfo<JoinDuringTakeOver>& info) { return info.param.name; });

// A key B's rekey pass makes while B's bootstrap reads A's link is
// announced on the list B publishes: the take-over commits the list it
// read whole, and would otherwise publish A's generation over B's key.
TEST_F(LplLeaderBootstrapTest, AKeyMadeDuringTheTakeOverIsAnnouncedOnTheListTakenOver) {
  constexpr std::uint32_t kMade = 0x300;
  PublishAsPreviousLeader(le.KeyedUser(le.env.c));
  const auto a_links = le.WrittenLinks();
  ASSERT_THAT(a_links, SizeIs(1));
  ASSERT_LT(a_hb.data().key_sequence(), kMade);
  NameBAfterA();
  std::future<bool> rotation;
  le.env.app.BeforeNextRead(a_links[0].key, [&] {
    const int waiting = le.env.user.clock.waiters();
    rotation = std::async(std::launch::async, [&] {
      const auto ctx = Context::NewWorkerThreadContext(Context::JB_MEETING);
      ctx->SetDeviceKey(le.device_b);
      return le.runner->OnKeyRotation(ctx, kMade, std::chrono::milliseconds(0));
    });
    // Until the rotation is done or waits for the take-over.
    while (rotation.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           le.env.user.clock.waiters() <= waiting) {
      std::this_thread::yield();
    }
  });
  SetLeaderInfo();
  ASSERT_TRUE(rotation.valid()) << "the link was read";
  EXPECT_TRUE(rotation.get());

  // The generation B's next heartbeat names.
  EXPECT_EQ(le.runner->GetMkSeqno(), kMade);
}

// What ends the worker's wait: work, unless the loop is stalled, and a
// shutdown in any case.
TEST_F(LplLeaderBootstrapTest, TheWaitEndsOnWorkOrShutdown) {
  struct Case {
    const char* name;
    bool pending_leader;
    bool heartbeat;
    bool force;
    bool stalled;
    bool shutdown;
    bool wakes;
  };
  const Case cases[] = {
      {"nothing", false, false, false, false, false, false},
      {"only shutdown", false, false, false, false, true, true},
      {"leader change", true, false, false, false, false, true},
      {"queued heartbeat", false, true, false, false, false, true},
      {"forced heartbeat", false, false, true, false, false, true},
      {"stalled work", true, true, true, true, false, false},
      {"stalled shutdown", true, false, false, true, true, true},
  };
  auto& runner = *le.runner;
  for (const Case& c : cases) {
    // All under the runner's lock, so that the worker never sees a case.
    runner.Locked([&](auto&, auto&) {
      runner.pending_set_leader_ = c.pending_leader;
      // A queued heartbeat counts on a follower only.
      runner.is_leader_ = !c.heartbeat;
      if (c.heartbeat) runner.recvd_hbs_.emplace_back();
      runner.force_heartbeat_ = c.force;
      runner.should_shutdown_ = c.shutdown;
      runner.stalled = c.stalled;
      EXPECT_EQ(runner.wakePredicateLocked(), c.wakes) << c.name;
      runner.stalled = true;
      runner.pending_set_leader_ = false;
      runner.is_leader_ = true;
      runner.recvd_hbs_.clear();
      runner.force_heartbeat_ = false;
      runner.should_shutdown_ = false;
    });
  }
}

}  // namespace
}  // namespace jexobase
