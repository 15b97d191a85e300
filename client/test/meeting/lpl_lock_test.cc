// The meeting lock in the leader participant list runner: the leader's own
// lock, a host or co-host follower's signed request and its retries, the
// leader's check of a received request, the reconciliation with the host's
// lock flag, and the lock rejection a refused newcomer receives. The
// runner's worker stays idle; the test runs the worker's lock checks itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/participant_roles.h"
#include "client/meeting.pb.h"
#include "core/internal_error.h"
#include "core/protocol_constants.h"
#include "meeting/lpl.h"
#include "meeting/lpl_leader_env.h"
#include "meeting/rejection_signature.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::testing {
namespace {

using ::testing::HasSubstr;
using testing_util::ThrowsInternalError;

const std::string kTail(64, 'a');
const std::string kNewerTail(64, 'b');

// The worker's lock checks and the pending request, for the test to reach.
struct LockInternals : lpl::Runner {
  using lpl::Runner::checkMeetingLockRequest;
  using lpl::Runner::checkMeetingLocks;
  using lpl::Runner::mutex_;
  using lpl::Runner::pending_lock_request_;
  using lpl::Runner::retireAnsweredLockRequestLocked;
  using lpl::Runner::taking_over_list_;
};

// One link of a walk: the tail it goes on from and the lock it shows; of
// the next version after the list B holds, or of the version B held when
// it asked (`older`), as a leader's chain started again may be.
struct WalkedLink {
  std::string prev;
  bool locked;
  bool older = false;
};

ParticipantRoles RolesOf(std::optional<ParticipantRole> role) {
  ParticipantRoles roles;
  if (role) roles.setRole(*role);
  return roles;
}

// What a request signs: its transport and the signer's tail.
std::array<uint8_t, 32> RequestDigest(const client::MeetingLockRequest& request,
                                      const std::string& tail) {
  client::MeetingLockRequestSigMaterial material;
  *material.mutable_transport() = request.sigmat_transport();
  material.mutable_tail()->set_hash_text(tail);
  return WoofDigest(material);
}

client::MeetingLockRequest SignedRequest(const DeviceKey& key, bool lock, const std::string& tail) {
  client::MeetingLockRequest request;
  request.mutable_sigmat_transport()->set_lock(lock);
  const auto sig = key.Sign(CtxStrMeetingLockRequestMaterial, RequestDigest(request, tail));
  request.set_signature(std::string(sig.begin(), sig.end()));
  return request;
}

void ExpectSignedAt(const DeviceKey& key, const client::MeetingLockRequest& request,
                    const std::string& tail) {
  ASSERT_EQ(request.signature().size(), 64U);
  jexobox::signing::DetachedSig sig{};
  std::copy(request.signature().begin(), request.signature().end(), sig.begin());
  EXPECT_NO_THROW(key.Verify(CtxStrMeetingLockRequestMaterial, RequestDigest(request, tail), sig));
}

template <typename Message>
Message ParsePayload(const BulletinBoardItem& item) {
  Message message;
  EXPECT_FALSE(item.payload.empty());
  EXPECT_EQ(item.payload.at(0), 1);
  EXPECT_TRUE(
      message.ParseFromArray(item.payload.data() + 1, static_cast<int>(item.payload.size() - 1)));
  return message;
}

// B's runner: the leader unless a test makes it follow A. A's key pack is
// in B's cache.
class LplLockTest : public ::testing::Test {
 protected:
  LplLockTest() {
    env.env.WriteValueAndMapping(env.env.a, author_device_pack);
    env.env.pkps->GetForMeetingParticipant(env.env.main_ctx, env.env.a);
    runner().Locked([&](auto&, auto&) { runner().tail_link_hash_ = kTail; });
  }

  OpenRunner& runner() { return *env.runner; }
  const std::shared_ptr<Context>& worker() { return env.worker_ctx; }
  FakeMeetingApp& host() { return env.env.app; }
  const MeetingParticipant& me() { return env.env.b; }
  const MeetingParticipant& a() { return env.env.a; }

  void SetRoles(const MeetingParticipant& p, std::optional<ParticipantRole> role) {
    host().SetRoles(p, RolesOf(role));
  }

  // B follows A.
  void FollowA() {
    runner().Locked([&](auto&, auto&) {
      runner().is_leader_ = false;
      runner().li_ = lpl::LeaderInfo(author_entry, env.env.device_a.PublicEncryptionKey(),
                                     env.env.device_a.PublicSigningKey());
    });
  }

  // Runs `work` on a meeting worker while the host answers.
  template <typename Work>
  void OnWorker(Work work) {
    env.pump.RunWhilePumping(work);
  }

  // One pass's lock checks, with the runner's lock held as the worker
  // holds it: a follower judges its open request once the pass applied a
  // heartbeat that left none queued.
  void Check() {
    OnWorker([&] {
      std::unique_lock<std::mutex> lock(runner().*(&LockInternals::mutex_));
      const auto roles = (runner().*(&LockInternals::checkMeetingLocks))(worker(), lock);
      if (!runner().is_leader_) {
        (runner().*(&LockInternals::checkMeetingLockRequest))(worker(), runner().li_, roles);
      }
    });
  }

  // A heartbeat of the leader B follows names `tail`, and B's walk there
  // verified `walk`, oldest first.
  void Walked(const std::vector<WalkedLink>& walk, const std::string& tail) {
    runner().Locked([&](lpl::State& state, auto&) {
      std::vector<std::uint32_t> versions;
      std::uint32_t version = state.v;
      for (const auto& link : walk) versions.push_back(link.older ? state.v : ++version);
      lpl::ChainLinks links;
      for (std::size_t i = walk.size(); i-- > 0;) {
        client::LPLChainLink* made = links.New();
        made->mutable_prev()->set_hash_text(walk[i].prev);
        made->mutable_state()->set_version(versions[i]);
        made->mutable_state()->mutable_annex_1()->set_locked(walk[i].locked);
        links.push_back(made);
      }
      const bool locked_before = state.is_locked;
      state.is_locked = walk.back().locked;
      state.v = version;
      (runner().*(&LockInternals::retireAnsweredLockRequestLocked))(
          worker(), runner().li_, links, runner().tail_link_hash_, locked_before);
      runner().tail_link_hash_ = tail;
    });
  }

  // B, a co-host following A at `tail` with its list showing `listed`,
  // asks for `lock`; the request waits.
  void CoHostAsks(bool listed, const std::string& tail, bool lock) {
    FollowA();
    SetListLocked(listed);
    SetRoles(me(), ParticipantRole::COHOST);
    runner().Locked([&](auto&, auto&) { runner().tail_link_hash_ = tail; });
    OnWorker([&] { runner().SetMeetingLock(worker(), lock); });
    ASSERT_TRUE(HasPendingRequest());
  }

  bool Locked() {
    return runner().Locked([](lpl::State& state, const auto&) { return state.is_locked; });
  }
  void SetListLocked(bool locked) {
    runner().Locked([&](lpl::State& state, const auto&) { state.is_locked = locked; });
  }
  bool HasPendingRequest() {
    return runner().Locked(
        [&](auto&, auto&) { return runner().*(&LockInternals::pending_lock_request_) != nullptr; });
  }
  bool Forced() {
    return runner().Locked(
        [&](auto&, auto&) { return runner().force_heartbeat_ && runner().force_link_; });
  }
  void ClearForced() {
    runner().Locked(
        [&](auto&, auto&) { runner().force_heartbeat_ = runner().force_link_ = false; });
  }

  // The items of `category` the host was asked to deliver.
  std::vector<FakeMeetingApp::DirectPost> Posts(const std::string& category) {
    env.env.user.manager.ExecuteQueue(env.env.main_ctx, false);
    std::vector<FakeMeetingApp::DirectPost> found;
    for (auto& post : host().DirectPosts()) {
      if (post.item.category == category) found.push_back(post);
    }
    return found;
  }

  // What the host was told of the lock, in order.
  std::vector<bool> LockChanges() {
    env.env.ja.Pump(env.env.main_ctx);
    std::vector<bool> changes;
    for (const auto& call : host().log().Calls("OnMeetingLockChanged")) {
      changes.push_back(call.As<bool>());
    }
    return changes;
  }

  std::size_t LoggedCount(const std::string& function, const std::string& text) {
    const auto lines = LoggedMessages(env.env.user.logger, "LPL", function);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }
  bool Logged(const std::string& function, const std::string& text) {
    return LoggedCount(function, text) > 0;
  }

  LplLeaderEnv env;
  const client::ParticipantKeyPackP2 author_device_pack = env.env.PackOfA().Build();
  const ParticipantInfoUser author_entry{
      UserID("user-a"),     env.env.a,     "", env.env.device_a.PublicSigningKeyHex(), JBDeviceID(),
      IdentityVisibility(), IdentityInfo()};
};

TEST_F(LplLockTest, LeaderLocksAtOnceForcingHeartbeatAndLink) {
  for (const auto role : {std::optional(ParticipantRole::HOST), std::optional<ParticipantRole>()}) {
    SCOPED_TRACE(role ? "host" : "no role");
    SetRoles(me(), role);
    OnWorker([&] { runner().SetMeetingLock(worker(), true); });
    EXPECT_TRUE(Locked());
    EXPECT_TRUE(Forced());
    ClearForced();
    OnWorker([&] { runner().SetMeetingLock(worker(), false); });
    EXPECT_FALSE(Locked());
    EXPECT_TRUE(Forced());
    ClearForced();
  }
  EXPECT_TRUE(Posts(kBulletinBoardCategoryMeetingLockRequest).empty());
  EXPECT_FALSE(HasPendingRequest());
}

TEST_F(LplLockTest, FollowerWithoutRoleChangesNothing) {
  FollowA();
  SetRoles(me(), ParticipantRole::ATTENDEE);
  OnWorker([&] { runner().SetMeetingLock(worker(), true); });
  EXPECT_FALSE(Locked());
  EXPECT_FALSE(Forced());
  EXPECT_FALSE(HasPendingRequest());
  EXPECT_TRUE(Posts(kBulletinBoardCategoryMeetingLockRequest).empty());
}

TEST_F(LplLockTest, CoHostFollowerAsksTheLeaderAgainAtEverySecondCheck) {
  FollowA();
  SetRoles(me(), ParticipantRole::COHOST);
  OnWorker([&] { runner().SetMeetingLock(worker(), true); });

  auto posts = Posts(kBulletinBoardCategoryMeetingLockRequest);
  ASSERT_EQ(posts.size(), 1U);
  EXPECT_EQ(posts[0].target, a());
  EXPECT_EQ(posts[0].item.author, me());
  const auto first = ParsePayload<client::MeetingLockRequest>(posts[0].item);
  EXPECT_TRUE(first.sigmat_transport().lock());
  ExpectSignedAt(env.device_b, first, kTail);
  EXPECT_FALSE(Locked());

  // The list moves on; the retry is signed at the newer tail.
  runner().Locked([&](auto&, auto&) { runner().tail_link_hash_ = kNewerTail; });
  Check();
  EXPECT_EQ(Posts(kBulletinBoardCategoryMeetingLockRequest).size(), 1U);
  Check();
  posts = Posts(kBulletinBoardCategoryMeetingLockRequest);
  ASSERT_EQ(posts.size(), 2U);
  EXPECT_EQ(posts[1].target, a());
  ExpectSignedAt(env.device_b, ParsePayload<client::MeetingLockRequest>(posts[1].item), kNewerTail);
  // The new request waits two checks again.
  Check();
  EXPECT_EQ(Posts(kBulletinBoardCategoryMeetingLockRequest).size(), 2U);
  Check();
  EXPECT_EQ(Posts(kBulletinBoardCategoryMeetingLockRequest).size(), 3U);
}

TEST_F(LplLockTest, PendingRequestRetires) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* logged;
    bool applied_here;
  };
  const Case cases[] = {
      {"the role is gone", [&] { SetRoles(me(), std::nullopt); }, "no longer a co-host, retiring",
       false},
      {"this participant leads now",
       [&] { runner().Locked([&](auto&, auto&) { runner().is_leader_ = true; }); },
       "we are the leader now, setting lock state", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FollowA();
    SetListLocked(false);
    SetRoles(me(), ParticipantRole::HOST);
    OnWorker([&] { runner().SetMeetingLock(worker(), true); });
    ASSERT_TRUE(HasPendingRequest());
    const auto posted = Posts(kBulletinBoardCategoryMeetingLockRequest).size();
    ClearForced();

    c.change();
    Check();
    EXPECT_FALSE(HasPendingRequest());
    EXPECT_TRUE(Logged("checkMeetingLockRequest", c.logged));
    EXPECT_EQ(Forced(), c.applied_here);
    Check();
    Check();
    EXPECT_EQ(Posts(kBulletinBoardCategoryMeetingLockRequest).size(), posted);
  }
}

// The host makes B a co-host and B asks while a pass that read B's roles
// before, for the server's lock, still runs: roles read before a request
// was made say nothing of it, and the pass leaves it waiting for the next
// one's read.
TEST_F(LplLockTest, RolesReadBeforeARequestWasMadeDoNotRetireIt) {
  FollowA();
  SetListLocked(true);
  SetRoles(me(), ParticipantRole::ATTENDEE);
  OnWorker([&] {
    std::unique_lock<std::mutex> lock(runner().*(&LockInternals::mutex_));
    const auto roles = (runner().*(&LockInternals::checkMeetingLocks))(worker(), lock);
    ASSERT_EQ(roles.me, false) << "the pass read no roles before the request";
    lock.unlock();
    SetRoles(me(), ParticipantRole::COHOST);
    runner().SetMeetingLock(worker(), false);
    lock.lock();
    (runner().*(&LockInternals::checkMeetingLockRequest))(worker(), runner().li_, roles);
  });
  EXPECT_TRUE(HasPendingRequest());
  EXPECT_FALSE(Logged("checkMeetingLockRequest", "no longer a co-host"));
  Check();
  Check();
  EXPECT_TRUE(HasPendingRequest());
  EXPECT_EQ(Posts(kBulletinBoardCategoryMeetingLockRequest).size(), 2U)
      << "the next passes judged the request with roles read for it";
}

// A follower's request ends with a link of its leader, of a version after
// the list it signed at, that changed the lock, or that shows the requested
// state when the request was signed at a tail the leader could verify it
// against. A list that merely shows the state, made no later than the
// request or by a leader that could not verify it, leaves it waiting, and
// its retries are signed at the tail the follower holds then.
TEST_F(LplLockTest, OnlyALaterLinkAnswersARequest) {
  const std::string other(64, 'c');
  const std::string later(64, 'd');
  struct Case {
    const char* name;
    // The tail B signs its lock request against.
    std::string signed_tail;
    // B's walks after asking, each to the next tail of `tails`.
    std::vector<std::vector<WalkedLink>> walks;
    bool answered;
  };
  const Case cases[] = {
      {"the first link on from its tail shows it", kTail, {{{kTail, true}}}, true},
      {"a later link of a walk on from its tail", kTail, {{{kTail, false}, {other, true}}}, true},
      {"a second walk on from the first", kTail, {{{kTail, false}}, {{kNewerTail, true}}}, true},
      {"a walk that starts the chain again", kTail, {{{"", true}}}, true},
      {"a walk from another tail", kTail, {{{other, true}}}, true},
      {"signed against no tail, a change to it within a walk from none", "",
       {{{"", false}, {later, true}}}, true},
      {"signed against no tail, a walk from none", "", {{{"", true}}}, false},
      {"signed against no tail, a walk from none showing it throughout", "",
       {{{"", true}, {later, true}}}, false},
      {"a chain started again at the version it was signed at", kTail,
       {{{"", true, true}}}, false},
      {"a change to it no later than the request", kTail,
       {{{"", false, true}, {other, true, true}}}, false},
      {"a link on from its tail that shows the other state", kTail, {{{kTail, false}}}, false},
      {"a newer word changing it back after a chain started again", kTail,
       {{{"", true, true}, {other, false}}}, true},
  };
  const std::string tails[] = {kNewerTail, later};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(CoHostAsks(false, c.signed_tail, true));
    const auto retired = [&] {
      return LoggedCount("retireAnsweredLockRequestLocked", ", retiring");
    };
    const auto retired_before = retired();
    for (std::size_t i = 0; i < c.walks.size(); ++i) Walked(c.walks[i], tails[i]);
    // The list shows what was asked, whatever answered it.
    SetListLocked(true);
    EXPECT_EQ(HasPendingRequest(), !c.answered);
    EXPECT_EQ(retired() - retired_before, c.answered ? 1U : 0U);
    const auto posted = Posts(kBulletinBoardCategoryMeetingLockRequest).size();
    Check();
    Check();
    const auto posts = Posts(kBulletinBoardCategoryMeetingLockRequest);
    if (c.answered) {
      EXPECT_EQ(posts.size(), posted);
      continue;
    }
    ASSERT_EQ(posts.size(), posted + 1) << "the waiting request was not asked again";
    ExpectSignedAt(env.device_b, ParsePayload<client::MeetingLockRequest>(posts.back().item),
                   tails[c.walks.size() - 1]);
    // Signed anew, the request is answered by the next link on from there.
    Walked({{tails[c.walks.size() - 1], true}}, std::string(64, 'e'));
    EXPECT_FALSE(HasPendingRequest());
  }
}

// B asks A to unlock a locked list; A takes it, and its link that shows it
// is coalesced (every so many versions, or on a link deleted from the
// store), so that B's walk starts the chain again; then another co-host's
// lock, newer than B's word, follows in the same walk, or in the next.
// B's word was taken and outweighed: asking it again, signed at the newest
// tail, would have A unlock the meeting on a stale word.
TEST_F(LplLockTest, AWordTakenInACoalescedLinkAndOutweighedIsNotAskedAgain) {
  const std::string coalesced(64, 'c');
  const std::string later(64, 'd');
  struct Case {
    const char* name;
    std::vector<std::vector<WalkedLink>> walks;
  };
  const Case cases[] = {
      {"the newer lock in the same walk", {{{"", false}, {coalesced, true}}}},
      {"the newer lock in the next walk", {{{"", false}}, {{coalesced, true}}}},
  };
  const std::string tails[] = {coalesced, later};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(CoHostAsks(true, kTail, false));
    for (std::size_t i = 0; i < c.walks.size(); ++i) Walked(c.walks[i], tails[i]);
    ASSERT_TRUE(Locked());
    const auto posted = Posts(kBulletinBoardCategoryMeetingLockRequest).size();
    for (int check = 0; check < 4; ++check) Check();
    const auto posts = Posts(kBulletinBoardCategoryMeetingLockRequest);
    for (std::size_t i = posted; i < posts.size(); ++i) {
      EXPECT_TRUE(ParsePayload<client::MeetingLockRequest>(posts[i].item).sigmat_transport().lock())
          << "B's unlock, taken and outweighed, asked again at the newest tail";
    }
    runner().Locked(
        [&](auto&, auto&) { runner().*(&LockInternals::pending_lock_request_) = nullptr; });
  }
}

// A leader that took a request makes a link, even when the list already
// showed what it asks. One whose heartbeats go on at the tail the request
// was signed against, round after round, did not take it and will not (it
// refuses it: the co-host is not keyed in its list, its host names no such
// role): the retries signed at that same tail cost a post and a leader's
// judgement each, and stop after a few.
TEST_F(LplLockTest, RetriesAtATailTheLeaderHeartbeatsOnAtAreBounded) {
  struct Case {
    const char* name;
    // What the list shows when B asks to lock.
    bool shown;
  };
  const Case cases[] = {
      {"asked what the list already shows", true},
      {"asked what the list does not show", false},
  };
  constexpr int kRounds = 60;
  constexpr std::size_t kRetries = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Posts(kBulletinBoardCategoryMeetingLockRequest).size();
    ASSERT_NO_FATAL_FAILURE(CoHostAsks(c.shown, kTail, true));
    for (int round = 0; round < kRounds; ++round) {
      // A's heartbeat of this round names the tail B holds: no walk.
      runner().Locked([&](lpl::State& state, auto&) {
        (runner().*(&LockInternals::retireAnsweredLockRequestLocked))(
            worker(), runner().li_, lpl::ChainLinks(), kTail, state.is_locked);
      });
      Check();
    }
    const auto posted = Posts(kBulletinBoardCategoryMeetingLockRequest).size() - before;
    EXPECT_LE(posted, 1 + kRetries) << "posted over " << kRounds << " rounds at one tail";
    runner().Locked(
        [&](auto&, auto&) { runner().*(&LockInternals::pending_lock_request_) = nullptr; });
  }
}

class LplLockRequestTest : public LplLockTest {
 protected:
  void Handle(const client::MeetingLockRequest& request) {
    OnWorker([&] { runner().HandleMeetingLockRequest(worker(), author_entry, request); });
  }
  void KeyAuthor(bool published) {
    runner().Locked([&](lpl::State& state, const auto&) {
      if (published) {
        state.addKeyedParticipant(author_entry, nullptr);
      } else {
        runner().getNext()->addKeyedParticipant(author_entry, nullptr);
      }
    });
  }
};

TEST_F(LplLockRequestTest, KeyedCoHostsRequestVerifiesAtTheLeadersTail) {
  SetRoles(a(), ParticipantRole::COHOST);
  for (const bool published : {true, false}) {
    SCOPED_TRACE(published ? "keyed in the published list" : "keyed in the next list");
    KeyAuthor(published);
    Handle(SignedRequest(env.env.device_a, true, kTail));
    EXPECT_TRUE(Locked());
    EXPECT_TRUE(Forced());
    EXPECT_TRUE(Logged("HandleMeetingLockRequest", "signature valid, setting meeting lock: true"));
    Handle(SignedRequest(env.env.device_a, false, kTail));
    EXPECT_FALSE(Locked());
    ClearForced();
  }
}

TEST_F(LplLockRequestTest, RequestThatDoesNotVerifyChangesNothing) {
  SetRoles(a(), ParticipantRole::COHOST);
  KeyAuthor(true);
  // Signed against an older link, by another device, cut short (zero-filled
  // again, which changes a signature only when its last byte is not zero).
  std::vector<client::MeetingLockRequest> requests = {
      SignedRequest(env.env.device_a, true, kNewerTail),
      SignedRequest(env.env.device_c, true, kTail)};
  auto cut = SignedRequest(env.env.device_a, true, kTail);
  if (cut.signature().back() != '\0') {
    cut.set_signature(cut.signature().substr(0, 63));
    requests.push_back(cut);
  }
  for (const auto& request : requests) {
    EXPECT_THROW(Handle(request), jexobox::CryptoException);
    EXPECT_FALSE(Locked());
    EXPECT_FALSE(Forced());
  }
}

// A co-host signs against no tail right after a leader change, and the
// bytes of every such request are the same whenever it is signed: the one
// A signed at an earlier leader change, carried again by the board while B
// takes a list over (its tail cleared until its first link), asks nothing
// fresh. It changes nothing, now or when the take-over ends; the same
// request carried while B holds a tail is refused too (a guard).
TEST_F(LplLockRequestTest, ARequestSignedAtNoTailCarriedAgainIsNoFreshWord) {
  SetRoles(a(), ParticipantRole::COHOST);
  KeyAuthor(true);
  // What A signed right after an earlier leader change, seen on the board.
  const auto earlier = SignedRequest(env.env.device_a, true, "");
  struct Case {
    const char* name;
    bool taking_over;
    std::string tail;
  };
  const Case cases[] = {
      {"while B takes a list over", true, ""},
      {"while B leads at a tail (guard)", false, kTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner().Locked([&](auto&, auto&) {
      runner().*(&LockInternals::taking_over_list_) = c.taking_over;
      runner().tail_link_hash_ = c.tail;
    });
    try {
      Handle(earlier);
    } catch (const std::exception&) {
      // Refused: what the mend should do.
    }
    EXPECT_FALSE(HasPendingRequest()) << "kept for the end of the take-over";
    EXPECT_FALSE(Locked());
    EXPECT_FALSE(Forced());
    runner().Locked([&](auto&, auto&) {
      runner().*(&LockInternals::taking_over_list_) = false;
      runner().*(&LockInternals::pending_lock_request_) = nullptr;
    });
  }
}

TEST_F(LplLockRequestTest, AuthorMustBeAKeyedHostOrCoHost) {
  struct Case {
    const char* name;
    std::optional<ParticipantRole> role;
    bool keyed;
  };
  const Case cases[] = {
      {"co-host not yet keyed", ParticipantRole::COHOST, false},
      {"host not yet keyed", ParticipantRole::HOST, false},
      {"keyed attendee", ParticipantRole::ATTENDEE, true},
      {"keyed, no role", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetRoles(a(), c.role);
    if (c.keyed) KeyAuthor(true);
    EXPECT_THAT(
        [&] { Handle(SignedRequest(env.env.device_a, true, kTail)); },
        ThrowsInternalError<InternalError>(
            1, 82,
            HasSubstr(
                "rejecting request, author is not a co-host ParticipantInfoUser[uid:user-a")));
    EXPECT_FALSE(Locked());
  }
}

TEST_F(LplLockRequestTest, FollowerIgnoresRequests) {
  FollowA();
  SetRoles(a(), ParticipantRole::COHOST);
  KeyAuthor(true);
  Handle(SignedRequest(env.env.device_a, true, kTail));
  EXPECT_FALSE(Locked());
  EXPECT_TRUE(Logged("HandleMeetingLockRequest", "not the leader, ignoring"));
}

TEST_F(LplLockTest, LockOperationsRunOnWorkersOnly) {
  const auto refused =
      ThrowsInternalError<InternalError>(1, 65, HasSubstr("must be called from a worker thread"));
  EXPECT_THAT([&] { runner().SetMeetingLock(env.env.main_ctx, true); }, refused);
  EXPECT_THAT(
      [&] {
        runner().HandleMeetingLockRequest(env.env.main_ctx, author_entry,
                                          SignedRequest(env.env.device_a, true, kTail));
      },
      refused);
  EXPECT_FALSE(Locked());
}

// The host's lock flag against the list's: the host is told the list's state
// unless the leader, a host or co-host itself, will act on it.
TEST_F(LplLockTest, ServerLockMismatchTellsTheHostTheListsState) {
  struct Case {
    const char* name;
    bool leading;
    std::optional<ParticipantRole> my_role;
    std::optional<ParticipantRole> leader_role;
    bool told;
  };
  const Case cases[] = {
      {"co-host, attendee leader", false, ParticipantRole::COHOST, ParticipantRole::ATTENDEE, true},
      {"host, leader without role", false, ParticipantRole::HOST, std::nullopt, true},
      {"co-host, host leader", false, ParticipantRole::COHOST, ParticipantRole::HOST, false},
      {"host, co-host leader", false, ParticipantRole::HOST, ParticipantRole::COHOST, false},
      {"attendee", false, ParticipantRole::ATTENDEE, std::nullopt, false},
      {"co-host leading", true, ParticipantRole::COHOST, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.leading) {
      runner().Locked([&](auto&, auto&) {
        runner().is_leader_ = true;
        runner().li_ = env.leader;
      });
    } else {
      FollowA();
    }
    SetRoles(me(), c.my_role);
    SetRoles(a(), c.leader_role);
    // The host holds the meeting unlocked while the list is locked.
    SetListLocked(true);
    OnWorker([&] { runner().OnServerMeetingLockChanged(worker(), false); });
    const auto before = LockChanges().size();
    Check();
    const auto told = LockChanges();
    if (c.told) {
      ASSERT_EQ(told.size(), before + 1);
      EXPECT_TRUE(told.back());
    } else {
      EXPECT_EQ(told.size(), before);
    }
  }
  // Agreeing flags tell the host nothing.
  SetListLocked(false);
  const auto before = LockChanges().size();
  Check();
  EXPECT_EQ(LockChanges().size(), before);
}

TEST_F(LplLockTest, ServerLockSetLocksThroughTheLeaderAndTellsTheHostTheListIsUnlocked) {
  FollowA();
  SetRoles(me(), ParticipantRole::COHOST);
  SetRoles(a(), ParticipantRole::ATTENDEE);

  OnWorker([&] { runner().OnServerMeetingLockChanged(worker(), true); });
  EXPECT_EQ(Posts(kBulletinBoardCategoryMeetingLockRequest).size(), 1U);
  Check();
  const auto told = LockChanges();
  ASSERT_EQ(told.size(), 1U);
  EXPECT_FALSE(told.back());
}

TEST_F(LplLockTest, RefusedNewcomerGetsOneLockRejectionPerAttempt) {
  SetListLocked(true);
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_THAT([&] { OnWorker([&] { runner().AddKeyedParticipant(worker(), author_entry); }); },
                ThrowsInternalError<InternalError>(
                    7004, 0, "Meeting locked policy violated, new participant rejected."));
    const auto posts = Posts(kBulletinBoardCategoryMeetingLockRejection);
    ASSERT_EQ(posts.size(), attempt);
    EXPECT_EQ(posts.back().target, a());
    EXPECT_EQ(posts.back().item.author, me());
    const auto rejection = ParsePayload<client::MeetingLockRejection>(posts.back().item);
    EXPECT_EQ(rejection.signature().size(), 64U);
    EXPECT_TRUE(rejection.has_sigmat_transport());
    EXPECT_NO_THROW((VerifyRejection<client::MeetingLockRejectionSigMaterial>(
        SigningKeyVerifyingOnly(env.device_b.PublicSigningKey()),
        CtxStrMeetingLockRejectionMaterial, rejection)));
  }
}

}  // namespace
}  // namespace jexobase::testing
