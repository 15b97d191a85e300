// A user chain written and read back end to end: every link is made by the
// link makers, posted with retry through the REST client to the fake key
// server's chain store, served back stripped, and verified by the posting
// device, by another sign-in of the same user and, without preimages, by
// another user.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sigchain_server_error.h"
#include "raradiver/schema_test_support.h"
#include "sigchain/account_builder.h"
#include "sigchain/account_sigchain_state.h"
#include "sigchain/email_builder.h"
#include "sigchain/email_sigchain_state.h"
#include "sigchain/locate_user_in_membership_chain.h"
#include "sigchain/post_link_with_retry.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "sigchain/user_builder.h"
#include "sigchain/user_sigchain_maker.h"
#include "sigchain/user_sigchain_state.h"
#include "support/forged_puk.h"
#include "support/forged_side_chains.h"
#include "support/key_server_test_env.h"
#include "support/logged_messages.h"
#include "support/proto_user_id.h"
#include "support/recording_inbox_storage.h"
#include "support/stub_user_loader.h"

namespace jexobase {
namespace {

using testing::Uid;

namespace v1 = raradiver::v1;
namespace maker = user_sigchain_maker;
using schema_test::Deterministic;
using testing::FakeChainStorage;
using testing::FakeKeyServer;
using testing::ForgedSideChains;
using testing::KeyServerTestEnv;

const std::string kAlice = "alice";

// Every User of these tests is made here.
User MakeUser(GlobalContext* gctx, const user_sigchain::State& state) {
  return User(gctx, state.Clone());
}

// The whole link that a maker's result stands for, as its self-check
// appends it.
template <typename Made>
v1::LinkGeneric LinkOf(const Made& made) {
  v1::LinkGeneric link;
  *link.mutable_outer() = *made.outer;
  link.set_inner(made.inner->SerializeAsString());
  *link.mutable_link_signatures() = *made.sigs;
  if constexpr (requires { made.device_name; }) {
    *link.mutable_preimages()->mutable_device() = *made.device_name;
  }
  if constexpr (requires { made.email_details; }) {
    for (const auto& email : made.email_details) {
      *link.mutable_preimages()->add_email_details() = email;
    }
    *link.mutable_preimages()->mutable_account_member() = *made.account_member_details;
  }
  return link;
}

// The key server's request for a link of alice's chain.
template <typename Request, typename InnerField>
Request RequestOf(const v1::LinkGeneric& link, InnerField inner) {
  return testing::UserLinkPostRequest<Request>(link, kAlice, inner);
}

v1::GetSigchainRequest FetchAbove(uint64_t low) {
  v1::GetSigchainRequest request;
  v1::SigchainRequestArg* arg = request.add_chain_args();
  arg->mutable_chain_type()->set_enum_value(static_cast<int64_t>(ChainType::USER));
  arg->set_chain_iden(kAlice);
  arg->mutable_low()->set_seqno(low);
  return request;
}

// One sign-in of a user on the shared key server, with its view of alice's
// chain, verified from what the server serves.
class Reader {
 public:
  Reader(FakeKeyServer& server, const std::string& uid, uint8_t device_byte)
      : env_(uid, server), ctx_(env_.WorkerCtx()), state_(Uid(kAlice), uid == kAlice) {
    env_.gctx().setJBDeviceID(JBDeviceID(std::string(16, static_cast<char>(device_byte))));
    // Retries without waits: the waits are another test's.
    env_.gctx().setUserLoader(std::make_unique<testing::StubUserLoader>(RetrySettings{5, 0, 0}));
    env_.gctx().setSigchainInbox(std::make_unique<SigchainInbox>(
        &env_.gctx(), std::make_unique<testing::RecordingInboxStorage>(&inbox_calls_)));
  }

  // Fetches the links above the view's tail and verifies them in order.
  // Before the root is written there is nothing to fetch.
  void Refresh() {
    v1::GetSigchainResponse answer;
    try {
      answer = env_.client().GetSigchain(ctx_, FetchAbove(state_.GetSeqno()));
    } catch (const SigchainServerError& e) {
      if (state_.GetSeqno() != 0 || e.get_api_code() != RARADIVER_ERROR_CODE_USER_HAS_NO_SIGCHAIN) {
        throw;
      }
    }
    for (const v1::LinkGeneric& link : answer.user_chain()) {
      user_builder::Builder::VerifyAndAppendLink(ctx_, &env_.gctx(), state_, link, std::nullopt);
    }
  }

  User user() { return MakeUser(&env_.gctx(), state_); }
  const user_sigchain::State& state() const { return state_; }
  KeyServerTestEnv& env() { return env_; }
  const std::shared_ptr<Context>& ctx() const { return ctx_; }
  JBDeviceID id() { return env_.gctx().GetJBDeviceID(); }

 private:
  testing::CallLog inbox_calls_;  // outlives the inbox in env_
  KeyServerTestEnv env_;
  std::shared_ptr<Context> ctx_;
  user_sigchain::State state_;
};

// Makes a link from the device's view of the chain and posts it; returns
// the whole link made.
using MakeAndPost = std::function<v1::LinkGeneric(Reader&, const User&)>;

class UserChainRoundTripTest : public ::testing::Test {
 protected:
  // One write as the library makes it: the device loads the chain, then
  // makes and posts the link with retry, reloading between attempts. The
  // device's view afterwards must be the state of the maker's self-check:
  // the verifier's append of the whole link to the state it was made from.
  void Write(Reader& device, const std::string& what, const MakeAndPost& make_and_post) {
    device.Refresh();
    v1::LinkGeneric made;
    std::unique_ptr<user_sigchain::State> before;
    sigchain_utils::PostLinkWithRetry(
        &device.env().gctx(), device.ctx(), what,
        [&](const std::shared_ptr<Context>&) {
          before = device.state().Clone();
          made = make_and_post(device, device.user());
        },
        [&](const std::shared_ptr<Context>&) { device.Refresh(); });
    // The key server dates the link as it takes it, which no maker knows.
    *made.mutable_untrusted_ctime() = store_.Chain(ChainType::USER, kAlice)
                                          .at(made.outer().seqno().seqno() - 1)
                                          .link.untrusted_ctime();
    user_builder::Builder::append_link_internal(*before, made);
    device.Refresh();
    EXPECT_EQ(device.state().GetSeqno(), made.outer().seqno().seqno()) << what;
    EXPECT_EQ(Deterministic(device.state().GetState()), Deterministic(before->GetState())) << what;
    self_checked_ = std::move(before);
  }

  FakeKeyServer server_;
  FakeChainStorage& store_ = server_.StoreChains();
  Reader laptop_{server_, kAlice, 0x01};
  Reader phone_{server_, kAlice, 0x02};
  const ForgedSideChains side_ = testing::MakeForgedSideChains(kAlice, 1);
  std::unique_ptr<user_sigchain::State> self_checked_;
};

TEST_F(UserChainRoundTripTest, EveryLinkKindIsWrittenServedStrippedAndVerified) {
  store_.SetServeSwitches({/*strip_outer=*/true, /*withhold_preimages=*/false});

  // The root names the place the account's membership chain gives alice.
  google::protobuf::RepeatedPtrField<v1::LinkGeneric> membership;
  for (uint64_t i = 0; i < ForgedSideChains::kMembershipSeqno; ++i) {
    *membership.Add() = side_.membership[i].link;
  }
  const user_sigchain::MembershipLocation location =
      user_sigchain::locate_user_in_membership_chain(laptop_.ctx(), membership, Uid(kAlice));
  EXPECT_EQ(location, (user_sigchain::MembershipLocation{1, ForgedSideChains::kMembershipSeqno,
                                                         ForgedSideChains::kAdditionIndex}));
  v1::AccountMemberDetails account;
  account.mutable_account_id()->set_id(ForgedSideChains::kAccountId);
  account.mutable_account_member_sigchain_seqno()->set_seqno(location.membership_link_seqno);
  account.set_addition_index(location.addition_index);
  v1::EmailDetails email;
  email.set_email(ForgedSideChains::kEmail);
  email.mutable_email_sigchain_seqno()->set_seqno(side_.email.size());

  Write(laptop_, "PostUserRoot", [&](Reader& d, const User&) {
    const v1::LinkGeneric link =
        LinkOf(maker::root(d.ctx(), &d.env().gctx(), testing::ForgePukAdverts(1),
                           {"laptop", DeviceType::DESKTOP}, email, account, std::nullopt));
    d.env().client().PostUserRoot(d.ctx(), RequestOf<v1::PostUserRootRequest>(link, [](auto& r) {
                                    return r.mutable_user_root_link();
                                  }));
    return link;
  });

  // The phone adds itself (with its own id and key), and the laptop
  // approves it.
  Write(phone_, "PostDeviceAdd", [](Reader& d, const User& user) {
    const v1::LinkGeneric link =
        LinkOf(maker::device_add(d.ctx(), &d.env().gctx(), user, testing::ForgePukAdverts(2),
                                 {"phone", DeviceType::PHONE}, {}, std::nullopt));
    d.env().client().PostDeviceAdd(d.ctx(), RequestOf<v1::PostDeviceAddRequest>(link, [](auto& r) {
                                     return r.mutable_device_add_link();
                                   }));
    return link;
  });
  Write(laptop_, "PostDeviceApprove", [](Reader& d, const User& user) {
    const v1::LinkGeneric link =
        LinkOf(maker::device_approve(d.ctx(), &d.env().gctx(), user, d.ctx()->GetDeviceKey(), {},
                                     std::nullopt, std::nullopt, std::nullopt));
    d.env().client().PostDeviceApprove(
        d.ctx(), RequestOf<v1::PostDeviceApproveRequest>(
                     link, [](auto& r) { return r.mutable_device_approve_link(); }));
    return link;
  });

  // The rename is answered "no sigchain" twice before it is taken: it is
  // stored once.
  store_.RefusePosts(35, 2);
  Write(phone_, "PostDeviceRename", [](Reader& d, const User& user) {
    const v1::LinkGeneric link =
        LinkOf(maker::device_rename(d.ctx(), &d.env().gctx(), user, "work phone", std::nullopt));
    d.env().client().PostDeviceRename(
        d.ctx(), RequestOf<v1::PostDeviceRenameRequest>(
                     link, [](auto& r) { return r.mutable_device_rename_link(); }));
    return link;
  });
  EXPECT_EQ(server_.Chains().post_device_rename.Received().size(), 3u);
  EXPECT_EQ(store_.Chain(ChainType::USER, kAlice).size(), 4u);
  const std::vector<std::string> lines =
      testing::LoggedMessages(phone_.env().log(), "sigchain_utils", "PostLinkWithRetry");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.rfind("PostLinkWithRetry retrying", 0) == 0;
                          }),
            2);

  // The laptop takes a new key, which the server learns as a device post
  // would teach it.
  const DeviceKey rotated = DeviceKey::KeyGen();
  Write(laptop_, "PostDeviceRotate", [&](Reader& d, const User& user) {
    const v1::LinkGeneric link = LinkOf(maker::device_rotate(
        d.ctx(), &d.env().gctx(), user, rotated, testing::ForgePukAdverts(3), std::nullopt));
    d.env().client().PostDeviceRotate(
        d.ctx(), RequestOf<v1::PostDeviceRotateRequest>(
                     link, [](auto& r) { return r.mutable_device_rotate_link(); }));
    return link;
  });
  laptop_.ctx()->SetDeviceKey(rotated);
  server_.RegisterDevice(kAlice, rotated.PublicSigningKey());

  Write(laptop_, "PostPerUserKeyRotate", [](Reader& d, const User& user) {
    const v1::LinkGeneric link = LinkOf(maker::puk_rotate(
        d.ctx(), &d.env().gctx(), user, testing::ForgePukAdverts(4), std::nullopt));
    d.env().client().PostPerUserKeyRotate(
        d.ctx(), RequestOf<v1::PostPerUserKeyRotateRequest>(
                     link, [](auto& r) { return r.mutable_puk_rotate_link(); }));
    return link;
  });
  Write(laptop_, "PostSetLockdown", [](Reader& d, const User& user) {
    const v1::LinkGeneric link =
        LinkOf(maker::set_lockdown(d.ctx(), &d.env().gctx(), user, true, std::nullopt));
    d.env().client().PostSetLockdown(
        d.ctx(), RequestOf<v1::PostSetLockdownRequest>(
                     link, [](auto& r) { return r.mutable_set_lockdown_link(); }));
    return link;
  });
  const JBDeviceID phone_id = phone_.id();
  Write(laptop_, "PostDeviceRevoke", [&](Reader& d, const User& user) {
    v1::DeviceID revoked;
    revoked.set_device_id(phone_id);
    const v1::LinkGeneric link = LinkOf(maker::device_revoke(
        d.ctx(), &d.env().gctx(), user, {revoked}, testing::ForgePukAdverts(5), std::nullopt));
    d.env().client().PostDeviceRevoke(
        d.ctx(), RequestOf<v1::PostDeviceRevokeRequest>(
                     link, [](auto& r) { return r.mutable_device_revoke_link(); }));
    return link;
  });
  const std::vector<testing::StoredLink> stored = store_.Chain(ChainType::USER, kAlice);
  ASSERT_EQ(stored.size(), 8u);

  // Another sign-in of alice reads the whole chain into the same state.
  Reader other_sign_in(server_, kAlice, 0x03);
  other_sign_in.Refresh();
  EXPECT_EQ(Deterministic(other_sign_in.state().GetState()),
            Deterministic(self_checked_->GetState()));

  // Bob reads it without preimages: the same chain, its device names
  // unknown to him.
  store_.SetServeSwitches({/*strip_outer=*/true, /*withhold_preimages=*/true});
  Reader bob(server_, "bob", 0x04);
  bob.Refresh();
  EXPECT_FALSE(bob.state().IsOwnChain());
  EXPECT_EQ(bob.state().GetSeqno(), 8u);
  EXPECT_EQ(bob.state().TailLinkHash().hash(), stored.back().link_hash);
  EXPECT_TRUE(bob.user().MissingAnyDeviceNames());
  EXPECT_FALSE(laptop_.user().MissingAnyDeviceNames());

  // The chain agrees with the forged account and e-mail chains.
  account_sigchain::State account_chain{std::string()};
  for (const testing::ForgedLink& link : side_.account) {
    account_builder::Builder::VerifyAndAppendLink(nullptr, nullptr, account_chain, link.link,
                                                  std::nullopt);
  }
  email_sigchain::State email_chain{std::string()};
  for (const testing::ForgedLink& link : side_.email) {
    email_builder::Builder::VerifyAndAppendLink(nullptr, nullptr, email_chain, link.link,
                                                std::nullopt);
  }
  EXPECT_NO_THROW(other_sign_in.state().check_account_sc(account_chain));
  EXPECT_NO_THROW(other_sign_in.state().check_email_sc(email_chain));
  EXPECT_NO_THROW(bob.state().check_account_sc(account_chain));
}

}  // namespace
}  // namespace jexobase
