// The meeting lock in the leader participant list runner: the leader's own
// lock, a host or co-host follower's signed request and its retries, the
// leader's check of a received request, the reconciliation with the host's
// lock flag, and the lock rejection a refused newcomer receives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/participant_roles.h"
#include "client/meeting.pb.h"
#include "core/internal_error.h"
#include "core/protocol_constants.h"
#include "meeting/lpl.h"
#include "meeting/lpl_runner_env.h"
#include "meeting/pkp_test_env.h"
#include "meeting/rejection_signature.h"
#include "support/internal_error_matchers.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::testing {
namespace {

using ::testing::HasSubstr;
using testing_util::ThrowsInternalError;

ParticipantRoles RolesOf(ParticipantRole role) {
  ParticipantRoles roles;
  roles.setRole(role);
  return roles;
}

// A request as a requester's runner signs it at `tail`.
client::MeetingLockRequest SignedRequest(const DeviceKey& key, bool lock, const std::string& tail) {
  client::MeetingLockRequest request;
  request.mutable_sigmat_transport()->set_lock(lock);
  client::MeetingLockRequestSigMaterial material;
  *material.mutable_transport() = request.sigmat_transport();
  material.mutable_tail()->set_hash_text(tail);
  const auto sig = key.Sign(CtxStrMeetingLockRequestMaterial, WoofDigest(material));
  request.set_signature(std::string(sig.begin(), sig.end()));
  return request;
}

void VerifyRequest(const DeviceKey& key, const client::MeetingLockRequest& request,
                   const std::string& tail) {
  client::MeetingLockRequestSigMaterial material;
  *material.mutable_transport() = request.sigmat_transport();
  material.mutable_tail()->set_hash_text(tail);
  std::array<uint8_t, 64> raw{};
  ASSERT_EQ(request.signature().size(), raw.size());
  jexobox::signing::DetachedSig sig{};
  std::copy(request.signature().begin(), request.signature().end(), sig.begin());
  key.Verify(CtxStrMeetingLockRequestMaterial, WoofDigest(material), sig);
}

class LplLockTest : public ::testing::Test {
 protected:
  LplLockTest() {
    // Participant A's key pack is cached before the runner asks for it.
    keys.WriteValueAndMapping(keys.a, keys.PackOfA().Build());
    keys.pkps->GetForMeetingParticipant(keys.main_ctx, keys.a);
    env.Start(keys.pkps.get());
  }

  void SetRoles(const MeetingParticipant& p, ParticipantRole role) {
    env.app.SetRoles(p, RolesOf(role));
  }

  // Runs `work` on the meeting worker while the host answers.
  template <typename Work>
  void OnWorker(Work work) {
    env.pump.RunWhilePumping(work);
  }

  bool Locked() {
    return env.runner->Locked([](lpl::State& state, const auto&) { return state.is_locked; });
  }
  void SetListLocked(bool locked) {
    env.runner->Locked([&](lpl::State& state, const auto&) {
      state.is_locked = locked;
      return 0;
    });
  }

  // The bulletin-board items the host was asked to deliver, of `category`.
  std::vector<FakeMeetingApp::DirectPost> Posts(const std::string& category) {
    env.Pump();
    std::vector<FakeMeetingApp::DirectPost> found;
    for (auto& post : env.app.DirectPosts()) {
      if (post.item.category == category) found.push_back(post);
    }
    return found;
  }

  template <typename Message>
  static Message Parse(const BulletinBoardItem& item) {
    // The version byte first, then the message.
    EXPECT_FALSE(item.payload.empty());
    EXPECT_EQ(item.payload.at(0), 1);
    Message message;
    EXPECT_TRUE(message.ParseFromArray(item.payload.data() + 1,
                                       static_cast<int>(item.payload.size() - 1)));
    return message;
  }

  // What the host was told of the lock, in order.
  std::vector<bool> LockChanges() {
    std::vector<bool> changes;
    for (const auto& call : env.app.log().Calls("OnMeetingLockChanged")) {
      changes.push_back(call.As<bool>());
    }
    return changes;
  }

  // The newest chain link the leader has published, as its heartbeat names
  // it; empty before the first.
  std::string LeaderTail() {
    const auto hb = env.app.Value(kMeetingValueHeartbeatKey);
    if (!hb || hb->empty()) return "";
    client::LPLHeartbeat heartbeat;
    EXPECT_TRUE(heartbeat.ParseFromArray(hb->data() + 1, static_cast<int>(hb->size() - 1)));
    return heartbeat.data().tail().hash_text();
  }

  // Lets the follower's worker run `count` further passes that do work; a
  // follower without heartbeats works once per heartbeat interval.
  void FollowerPasses(int count) {
    for (int i = 0; i < count; ++i) {
      const int before = env.runner->passes();
      env.AdvanceSeconds(10);
      ASSERT_TRUE(env.pump.PumpUntil([&] { return env.runner->passes() > before; }));
    }
  }

  PkpTestEnv keys;
  LplRunnerEnv env;
  const DeviceKey leader_device = DeviceKey::KeyGen();
  const MeetingParticipant leader{MeetingUserID{0x0e, 0x01}, 11, "hw-leader",
                                  ParticipantProfile{"leader", 0}};
  const ParticipantInfoUser leader_entry = LplRunnerEnv::EntryOf(leader, "user-l", leader_device);
  const ParticipantInfoUser author_entry = LplRunnerEnv::EntryOf(keys.a, "user-a", keys.device_a);
};

TEST_F(LplLockTest, LeadingHostLocksAtOnceAndPostsNothing) {
  SetRoles(env.me, ParticipantRole::HOST);
  ASSERT_TRUE(env.BecomeLeader());
  const int before = env.runner->passes();

  OnWorker([&] { env.runner->SetMeetingLock(env.worker_ctx, true); });

  EXPECT_TRUE(Locked());
  // The forced heartbeat wakes the worker without the clock moving.
  EXPECT_TRUE(env.pump.PumpUntil([&] { return env.runner->passes() > before; }));
  EXPECT_TRUE(Posts(kBulletinBoardCategoryMeetingLockRequest).empty());

  OnWorker([&] { env.runner->SetMeetingLock(env.worker_ctx, false); });
  EXPECT_FALSE(Locked());
}

TEST_F(LplLockTest, FollowerWithoutRoleChangesNothing) {
  ASSERT_TRUE(env.Follow(leader_entry, leader_device));

  OnWorker([&] { env.runner->SetMeetingLock(env.worker_ctx, true); });

  EXPECT_FALSE(Locked());
  EXPECT_TRUE(Posts(kBulletinBoardCategoryMeetingLockRequest).empty());
}

TEST_F(LplLockTest, CoHostFollowerAsksTheLeaderAndAsksAgainEverySecondCheck) {
  SetRoles(env.me, ParticipantRole::COHOST);
  ASSERT_TRUE(env.Follow(leader_entry, leader_device));

  OnWorker([&] { env.runner->SetMeetingLock(env.worker_ctx, true); });

  auto posts = Posts(kBulletinBoardCategoryMeetingLockRequest);
  ASSERT_EQ(posts.size(), 1U);
  EXPECT_EQ(posts[0].target, leader);
  EXPECT_EQ(posts[0].item.author, env.me);
  const auto request = Parse<client::MeetingLockRequest>(posts[0].item);
  EXPECT_TRUE(request.sigmat_transport().lock());
  // Signed by this device at the follower's tail: no link verified yet.
  VerifyRequest(env.device, request, "");
  EXPECT_FALSE(Locked());

  FollowerPasses(1);
  EXPECT_EQ(Posts(kBulletinBoardCategoryMeetingLockRequest).size(), 1U);
  FollowerPasses(1);
  posts = Posts(kBulletinBoardCategoryMeetingLockRequest);
  ASSERT_EQ(posts.size(), 2U);
  EXPECT_EQ(posts[1].target, leader);
  VerifyRequest(env.device, Parse<client::MeetingLockRequest>(posts[1].item), "");
  // The new request waits two checks again.
  FollowerPasses(1);
  EXPECT_EQ(Posts(kBulletinBoardCategoryMeetingLockRequest).size(), 2U);
}

TEST_F(LplLockTest, PendingRequestRetiresOnceTheListShowsTheState) {
  SetRoles(env.me, ParticipantRole::HOST);
  ASSERT_TRUE(env.Follow(leader_entry, leader_device));
  OnWorker([&] { env.runner->SetMeetingLock(env.worker_ctx, true); });
  ASSERT_EQ(Posts(kBulletinBoardCategoryMeetingLockRequest).size(), 1U);

  // The leader's link arrived and shows the meeting locked.
  SetListLocked(true);
  FollowerPasses(1);
  EXPECT_TRUE(env.WaitForLogged("checkMeetingLockRequest", "request satisfied, retiring", 1));

  FollowerPasses(2);
  EXPECT_EQ(Posts(kBulletinBoardCategoryMeetingLockRequest).size(), 1U);
}

TEST_F(LplLockTest, RequestOfAFollowerThatLostItsRoleRetires) {
  SetRoles(env.me, ParticipantRole::COHOST);
  ASSERT_TRUE(env.Follow(leader_entry, leader_device));
  OnWorker([&] { env.runner->SetMeetingLock(env.worker_ctx, true); });

  env.app.SetRoles(env.me, ParticipantRoles());
  FollowerPasses(1);
  EXPECT_TRUE(env.WaitForLogged("checkMeetingLockRequest", "no longer a co-host, retiring", 1));
  FollowerPasses(2);
  EXPECT_EQ(Posts(kBulletinBoardCategoryMeetingLockRequest).size(), 1U);
}

class LplLockRequestTest : public LplLockTest {
 protected:
  void SetUp() override {
    SetRoles(env.me, ParticipantRole::HOST);
    ASSERT_TRUE(env.BecomeLeader());
  }

  void Handle(const client::MeetingLockRequest& request) {
    OnWorker([&] { env.runner->HandleMeetingLockRequest(env.worker_ctx, author_entry, request); });
  }

  void KeyAuthor() {
    OnWorker([&] { env.runner->AddKeyedParticipant(env.worker_ctx, author_entry); });
  }
};

TEST_F(LplLockRequestTest, KeyedCoHostRequestVerifiesAtTheLeadersTail) {
  SetRoles(keys.a, ParticipantRole::COHOST);
  KeyAuthor();

  Handle(SignedRequest(keys.device_a, true, LeaderTail()));
  EXPECT_TRUE(Locked());
  EXPECT_TRUE(env.WaitForLogged("HandleMeetingLockRequest",
                                "signature valid, setting meeting lock: true", 1));

  // The lock forced a new link, so the request is verified at the tail the
  // leader holds when it arrives.
  Handle(SignedRequest(keys.device_a, false, LeaderTail()));
  EXPECT_FALSE(Locked());
}

TEST_F(LplLockRequestTest, RequestSignedAtAnotherTailChangesNothing) {
  SetRoles(keys.a, ParticipantRole::COHOST);
  KeyAuthor();
  const std::string other_tail = LeaderTail() + std::string(64, 'f');

  EXPECT_THROW(Handle(SignedRequest(keys.device_a, true, other_tail)), jexobox::CryptoException);
  // Signed by another device than the author's key pack names.
  EXPECT_THROW(Handle(SignedRequest(keys.device_c, true, LeaderTail())), jexobox::CryptoException);
  EXPECT_FALSE(Locked());
}

TEST_F(LplLockRequestTest, AuthorMustBeKeyedHostOrCoHost) {
  struct Case {
    const char* name;
    std::optional<ParticipantRole> role;
    bool keyed;
  };
  const Case cases[] = {
      {"keyed attendee", ParticipantRole::ATTENDEE, true},
      {"keyed, no role", std::nullopt, true},
      {"co-host not yet keyed", ParticipantRole::COHOST, false},
      {"host not yet keyed", ParticipantRole::HOST, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.app.SetRoles(keys.a, c.role ? RolesOf(*c.role) : ParticipantRoles());
    if (c.keyed) KeyAuthor();
    EXPECT_THAT([&] { Handle(SignedRequest(keys.device_a, true, LeaderTail())); },
                ThrowsInternalError<InternalError>(
                    1, 82, HasSubstr("rejecting request, author is not a co-host mp:[u:")));
    EXPECT_FALSE(Locked());
  }
}

TEST_F(LplLockTest, FollowerIgnoresRequests) {
  ASSERT_TRUE(env.Follow(leader_entry, leader_device));
  SetRoles(keys.a, ParticipantRole::COHOST);

  OnWorker([&] {
    env.runner->HandleMeetingLockRequest(env.worker_ctx, author_entry,
                                         SignedRequest(keys.device_a, true, ""));
  });
  EXPECT_FALSE(Locked());
  EXPECT_TRUE(env.WaitForLogged("HandleMeetingLockRequest", "not the leader, ignoring", 1));
}

TEST_F(LplLockTest, LockOperationsRunOnWorkersOnly) {
  ASSERT_TRUE(env.BecomeLeader());
  const auto refused = ThrowsInternalError<InternalError>(
      1, 65, HasSubstr("must be called from a worker thread"));
  EXPECT_THAT([&] { env.runner->SetMeetingLock(env.main_ctx, true); }, refused);
  EXPECT_THAT(
      [&] {
        env.runner->HandleMeetingLockRequest(env.main_ctx, author_entry,
                                             SignedRequest(keys.device_a, true, ""));
      },
      refused);
  EXPECT_FALSE(Locked());
}

// The host's lock flag against the list's: the host is told the list's state
// unless the leader, a host or co-host itself, will act on it.
TEST_F(LplLockTest, ServerLockMismatchTellsTheHostTheListsState) {
  struct Case {
    const char* name;
    std::optional<ParticipantRole> my_role;
    std::optional<ParticipantRole> leader_role;
    bool told;
  };
  const Case cases[] = {
      {"co-host, attendee leader", ParticipantRole::COHOST, ParticipantRole::ATTENDEE, true},
      {"host, leader without role", ParticipantRole::HOST, std::nullopt, true},
      {"co-host, host leader", ParticipantRole::COHOST, ParticipantRole::HOST, false},
      {"host, co-host leader", ParticipantRole::HOST, ParticipantRole::COHOST, false},
      {"attendee", ParticipantRole::ATTENDEE, ParticipantRole::ATTENDEE, false},
  };
  ASSERT_TRUE(env.Follow(leader_entry, leader_device));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.app.SetRoles(env.me, c.my_role ? RolesOf(*c.my_role) : ParticipantRoles());
    env.app.SetRoles(leader, c.leader_role ? RolesOf(*c.leader_role) : ParticipantRoles());
    const auto before = LockChanges().size();
    // The host holds the meeting unlocked while the list is locked.
    SetListLocked(true);
    OnWorker([&] { env.runner->OnServerMeetingLockChanged(env.worker_ctx, false); });
    FollowerPasses(1);
    env.Pump();
    const auto told = LockChanges();
    if (c.told) {
      ASSERT_GT(told.size(), before);
      EXPECT_TRUE(told.back());
    } else {
      EXPECT_EQ(told.size(), before);
    }
  }
}

TEST_F(LplLockTest, ServerLockSetLocksThroughTheLeaderAndTellsTheHostUnlocked) {
  SetRoles(env.me, ParticipantRole::COHOST);
  env.app.SetRoles(leader, ParticipantRoles());
  ASSERT_TRUE(env.Follow(leader_entry, leader_device));

  OnWorker([&] { env.runner->OnServerMeetingLockChanged(env.worker_ctx, true); });
  // Asked the leader to lock.
  EXPECT_EQ(Posts(kBulletinBoardCategoryMeetingLockRequest).size(), 1U);
  FollowerPasses(1);
  env.Pump();
  const auto told = LockChanges();
  ASSERT_FALSE(told.empty());
  EXPECT_FALSE(told.back());
}

TEST_F(LplLockTest, LeaderTellsTheHostTooWhenItIsCoHost) {
  SetRoles(env.me, ParticipantRole::COHOST);
  ASSERT_TRUE(env.BecomeLeader());
  OnWorker([&] { env.runner->SetMeetingLock(env.worker_ctx, true); });
  // The host's flag says unlocked.
  OnWorker([&] { env.runner->OnServerMeetingLockChanged(env.worker_ctx, false); });
  ASSERT_TRUE(env.pump.PumpUntil(
      [&] { return !LockChanges().empty(); }));
  EXPECT_TRUE(LockChanges().back());
}

TEST_F(LplLockTest, RefusedNewcomerGetsOneLockRejectionPerAttempt) {
  SetRoles(env.me, ParticipantRole::HOST);
  ASSERT_TRUE(env.BecomeLeader());
  OnWorker([&] { env.runner->SetMeetingLock(env.worker_ctx, true); });

  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_THAT([&] { OnWorker([&] { env.runner->AddKeyedParticipant(env.worker_ctx, author_entry); }); },
                ThrowsInternalError<InternalError>(
                    7004, 0, "Meeting locked policy violated, new participant rejected."));
    const auto posts = Posts(kBulletinBoardCategoryMeetingLockRejection);
    ASSERT_EQ(posts.size(), static_cast<std::size_t>(attempt));
    EXPECT_EQ(posts.back().target, keys.a);
    EXPECT_EQ(posts.back().item.author, env.me);
    const auto rejection = Parse<client::MeetingLockRejection>(posts.back().item);
    EXPECT_EQ(rejection.signature().size(), 64U);
    EXPECT_NO_THROW((VerifyRejection<client::MeetingLockRejectionSigMaterial>(
        SigningKeyVerifyingOnly(env.device.PublicSigningKey()),
        CtxStrMeetingLockRejectionMaterial, rejection)));
  }
  EXPECT_TRUE(
      env.runner->Locked([&](lpl::State& state, const auto& next) {
        return !state.isKeyed(author_entry) && !(next && next->isKeyed(author_entry));
      }));
}

}  // namespace
}  // namespace jexobase::testing
