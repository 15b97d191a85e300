// Provisioning the first root of a user's chain through the REST client
// against the fake key server's chain store, raced by another device of the
// user, and approving a new device with the chain's backup key.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/jb_device_id.h"
#include "core/client_exception.h"
#include "core/hex.h"
#include "core/sigchain_server_error.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user.h"
#include "sigchain/user_loader.h"
#include "support/chain_device.h"
#include "support/forged_side_chains.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {
namespace {

namespace v1 = raradiver::v1;
using testing::ChainDevice;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeChainStorage;
using testing::FakeKeyServer;
using testing::ForgedSideChains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_util::ThrowsInternalError;

// The second member that the forged membership chain adds: its entry sits
// at position 1 of membership link 2.
const std::string kUser = "user-22";
// Attempts without waits between them.
constexpr RetrySettings kNoWaits{5, 0, 0};
const DeviceInfo kLaptop{"laptop", DeviceType::DESKTOP};
const DeviceInfo kPhone{"phone", DeviceType::PHONE};

class ProvisionTest : public ::testing::Test {
 protected:
  ProvisionTest() { ServeUnrootedUser(); }

  // A user without a root: an empty chain and the side chains it joins,
  // served as they are.
  void ServeUnrootedUser() {
    store_.SetServeSwitches({/*strip_outer=*/false, false, 0, /*serve_posted_boxes=*/true});
    store_.EditAnswers({});
    store_.SetUserError(kUser, std::nullopt);
    store_.PutChain(ChainType::USER, kUser, {});
    store_.PutSideChains(kUser, side_);
    // The member change as the membership chain's last link.
    store_.PutChain(ChainType::MEMBERSHIP, ForgedSideChains::kAccountId,
                    {side_.membership[0], side_.membership[1]});
  }

  static bool Provision(ChainDevice& device, const DeviceInfo& info) {
    return UserLoader::MaybeProvisionRootWithRetry(device.ctx(), &device.env().gctx(), info);
  }
  std::vector<v1::GetSigchainRequest> Fetches() const {
    return server_.Chains().get_sigchain.Received();
  }
  std::vector<v1::PostUserRootRequest> RootPosts() const {
    return server_.Chains().post_user_root.Received();
  }
  static std::vector<std::string> RaceLines(ChainDevice& device) {
    return testing::LoggedMessages(device.env().log(), "UserLoader", "maybeProvisionRoot");
  }
  // The device ids on the chain as another sign-in reads it.
  std::vector<JBDeviceID> DevicesOnChain() {
    ChainDevice reader(server_, kUser, 0x7f, kNoWaits);
    std::vector<JBDeviceID> ids;
    for (const auto& entry : reader.Load()->GetAllDevices()) {
      ids.emplace_back(entry.device_id().device_id());
    }
    return ids;
  }

  mutable FakeKeyServer server_;
  FakeChainStorage& store_ = server_.StoreChains();
  const ForgedSideChains side_ = testing::MakeForgedSideChains();
  ChainDevice laptop_{server_, kUser, 0x01, kNoWaits};
  ChainDevice phone_{server_, kUser, 0x02, kNoWaits};
};

TEST_F(ProvisionTest, TheRootCommitsToTheServedEmailAndMembershipAndIsPostedOnce) {
  EXPECT_TRUE(Provision(laptop_, kLaptop));

  // One fetch of every chain from its start under the access token.
  ASSERT_EQ(Fetches().size(), 1u);
  const v1::GetSigchainRequest fetch = Fetches()[0];
  EXPECT_EQ(fetch.sigchain_token().type(), v1::SigchainToken_TokenType_JAK);
  EXPECT_EQ(fetch.sigchain_token().token(), testing::KeyServerTestEnv::kAccessToken);
  std::vector<int64_t> types;
  for (const v1::SigchainRequestArg& arg : fetch.chain_args()) {
    types.push_back(arg.chain_type().enum_value());
  }
  EXPECT_THAT(types, ElementsAre(1, 2, 3, 5, 4));
  const v1::SigchainRequestArg& user = fetch.chain_args(0);
  EXPECT_EQ(user.chain_iden(), kUser);
  EXPECT_TRUE(user.has_low());
  EXPECT_EQ(user.low().seqno(), 0u);
  EXPECT_FALSE(user.has_device_signing_key());
  for (int i = 1; i < fetch.chain_args_size(); ++i) {
    EXPECT_FALSE(fetch.chain_args(i).has_chain_iden() || fetch.chain_args(i).has_low()) << i;
  }

  // The root names the address at the e-mail chain's tail and where the
  // membership chain added the user.
  const std::vector<v1::PostUserRootRequest> roots = RootPosts();
  ASSERT_EQ(roots.size(), 1u);
  const v1::LinkPreimages& preimages = roots[0].preimages();
  ASSERT_EQ(preimages.email_details_size(), 1);
  EXPECT_EQ(preimages.email_details(0).value().email(), ForgedSideChains::kEmail);
  EXPECT_EQ(preimages.email_details(0).value().email_sigchain_seqno().seqno(), side_.email.size());
  const v1::AccountMemberDetails& member = preimages.account_member().value();
  EXPECT_EQ(member.account_id().id(), ForgedSideChains::kAccountId);
  EXPECT_EQ(member.account_member_sigchain_seqno().seqno(), ForgedSideChains::kMembershipSeqno);
  EXPECT_EQ(member.addition_index(), 1);
  EXPECT_THAT(DevicesOnChain(), ElementsAre(laptop_.id()));

  // Once a root is there, provisioning finds it at once and posts nothing.
  const size_t fetches = Fetches().size();
  EXPECT_FALSE(Provision(phone_, kPhone));
  EXPECT_EQ(Fetches().size(), fetches + 1);
  EXPECT_EQ(RootPosts().size(), 1u);
  EXPECT_THAT(RaceLines(phone_),
              ElementsAre("Lost the race when provisioning root (ClientException): 20009: "
                          "ProvisionRoot: Got pre-existing nonempty user chain from server"));
}

TEST_F(ProvisionTest, TwoDevicesAtOnceGiveOneRootAndOneFalse) {
  // Both fetch the empty chain before either posts.
  server_.HoldAnswers("sigchain");
  bool laptop = false;
  bool phone = false;
  std::thread first([&] { laptop = Provision(laptop_, kLaptop); });
  std::thread second([&] { phone = Provision(phone_, kPhone); });
  const bool both_held = server_.WaitForHeld(2);
  server_.HoldAnswers("sigchain", false);
  server_.ReleaseHeld();
  first.join();
  second.join();
  ASSERT_TRUE(both_held);

  EXPECT_NE(laptop, phone);
  EXPECT_EQ(RootPosts().size(), 2u);
  EXPECT_THAT(DevicesOnChain(), ElementsAre(laptop ? laptop_.id() : phone_.id()));
}

TEST_F(ProvisionTest, ARootPostedAtTheSameMomentIsFoundOnTheNextAttempt) {
  store_.ProvisionAtOnce(kUser);
  EXPECT_TRUE(Provision(phone_, kPhone));
  EXPECT_FALSE(Provision(laptop_, kLaptop));

  // The laptop's post was refused as retryable, its second attempt fetched
  // the phone's root and posted nothing.
  EXPECT_EQ(Fetches().size(), 3u);
  EXPECT_EQ(RootPosts().size(), 2u);
  const std::vector<std::string> lines = RaceLines(laptop_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              StartsWith("Lost the race when provisioning root (SigchainServerError): 2: "));
  EXPECT_THAT(lines[0], ::testing::EndsWith(", API code: 27"));
  EXPECT_THAT(lines[1],
              StartsWith("Lost the race when provisioning root (ClientException): 20009"));
  EXPECT_THAT(testing::LoggedMessages(laptop_.env().log(), "sigchain_utils", "PostLinkWithRetry"),
              Contains(StartsWith("PostLinkWithRetry retrying (1/5) after 0ms wait to "
                                  "MaybeProvisionRoot")));
  EXPECT_THAT(DevicesOnChain(), ElementsAre(phone_.id()));
}

TEST_F(ProvisionTest, APermanentServerRefusalOfTheRootPassesThrough) {
  store_.RefusePosts(26, 1);
  EXPECT_THAT([&] { Provision(laptop_, kLaptop); },
              ::testing::Throws<SigchainServerError>(
                  ::testing::Property(&SigchainServerError::get_api_code, 26)));
  EXPECT_EQ(Fetches().size(), 1u);
  EXPECT_EQ(RootPosts().size(), 1u);
  EXPECT_THAT(RaceLines(laptop_),
              ElementsAre(::testing::EndsWith("post refused by the test, API code: 26")));
}

TEST_F(ProvisionTest, WithoutAnAccountChainTheRootHasEmptyMemberDetails) {
  store_.AssignSideChains(kUser, {"", "", ForgedSideChains::kEmail});
  // A membership link that adds nobody: looking the user up in it would fail.
  store_.EditAnswers([&](const std::string&, v1::GetSigchainResponse& response) {
    *response.add_membership_chain() = side_.membership[2].link;
  });
  EXPECT_TRUE(Provision(laptop_, kLaptop));
  const std::vector<v1::PostUserRootRequest> roots = RootPosts();
  ASSERT_EQ(roots.size(), 1u);
  const v1::LinkPreimages& preimages = roots[0].preimages();
  EXPECT_TRUE(preimages.has_account_member());
  EXPECT_EQ(preimages.account_member().value().ByteSizeLong(), 0u);
  EXPECT_EQ(preimages.email_details(0).value().email(), ForgedSideChains::kEmail);
}

// The key server denies the chain this device verified: no answer, however
// empty, makes the device post a second root over it.
TEST_F(ProvisionTest, NoChainOverTheStoredTailPostsNoSecondRoot) {
  ASSERT_TRUE(Provision(laptop_, kLaptop));
  const std::vector<testing::StoredLink> chain = store_.Chain(ChainType::USER, kUser);
  ASSERT_EQ(chain.size(), 1u);
  v1::LinkHash tail;
  tail.set_hash(chain[0].link_hash);
  SigchainStorage(&laptop_.env().gctx()).StoreTail(laptop_.ctx(), ChainType::USER, kUser, tail);

  using NoChain = FakeKeyServer::NoChain;
  for (const NoChain mode :
       {NoChain::kEmpty, NoChain::kNoSigchainError, NoChain::kShorter, NoChain::kFork}) {
    SCOPED_TRACE(static_cast<int>(mode));
    server_.DenyChain(kUser, mode);
    bool posted = false;
    try {
      posted = Provision(laptop_, kLaptop);
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(posted);
    EXPECT_EQ(RootPosts().size(), 1u);
  }
  // The empty chain is refused as the rollback it is.
  server_.DenyChain(kUser, NoChain::kEmpty);
  EXPECT_THAT(
      [&] { Provision(laptop_, kLaptop); },
      ThrowsInternalError<ClientException>(
          1, 120,
          HasSubstr("check_and_store_tail: Stored tail: " + hexEncodeUnchecked(chain[0].link_hash) +
                    " not found on current chain: USER")));
  server_.DenyChain(kUser, std::nullopt);
}

// The root commits to the e-mail and account chains as served: each is held
// to the tail this device stored for it (a colleague's load stored it before
// the user had a chain), so no root is built on a rolled-back side chain.
TEST_F(ProvisionTest, ASideChainBelowItsStoredTailPostsNoRoot) {
  struct Case {
    ChainType type;
    std::string iden;
    std::vector<testing::ForgedLink> served;
    std::string name;
  };
  const std::vector<Case> cases = {
      {ChainType::ACCOUNT,
       ForgedSideChains::kAccountId,
       {side_.account[0], side_.account[1]},
       "ACCOUNT"},
      {ChainType::EMAIL, ForgedSideChains::kEmail, {side_.email[0]}, "EMAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<testing::StoredLink> verified = store_.Chain(c.type, c.iden);
    v1::LinkHash tail;
    tail.set_hash(verified.back().link_hash);
    const SigchainStorage storage(&laptop_.env().gctx());
    storage.StoreTail(laptop_.ctx(), c.type, c.iden, tail);
    store_.PutChain(c.type, c.iden, c.served);

    EXPECT_THAT([&] { Provision(laptop_, kLaptop); },
                ThrowsInternalError<ClientException>(
                    1, 120,
                    HasSubstr("check_and_store_tail: Stored tail: " +
                              hexEncodeUnchecked(verified.back().link_hash) +
                              " not found on current chain: " + c.name)));
    EXPECT_EQ(RootPosts().size(), 0u);
    ServeUnrootedUser();
  }
}

TEST_F(ProvisionTest, FailuresBeforeThePostAreNotRetriedAndPostNothing) {
  const auto withoutPreimages = [](google::protobuf::RepeatedPtrField<v1::LinkGeneric>& links) {
    for (v1::LinkGeneric& link : links) link.clear_preimages();
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no e-mail chain", [&] { store_.AssignSideChains(kUser, {}); }, 20004,
       "ProvisionRoot: Got empty email chain from server"},
      // A retryable refusal of the fetch is no lost race.
      {"the fetch refused",
       [&] {
         store_.SetUserError(kUser, testing::FetchError{27, "busy"});
       },
       20004, "ProvisionRoot: Unable to get initial sigchain: 2: busy"},
      {"no e-mail preimage",
       [&] {
         store_.EditAnswers([&](const std::string&, v1::GetSigchainResponse& response) {
           withoutPreimages(*response.mutable_email_chain());
         });
       },
       20004,
       "ProvisionRoot: After consuming email chain from server (2 links up to seqno 2), didn't "
       "get email preimage"},
      // Links without seqnos add nothing to a fresh state, so the account
      // id stays unknown.
      {"no account id",
       [&] {
         store_.EditAnswers([&](const std::string&, v1::GetSigchainResponse& response) {
           for (v1::LinkGeneric& link : *response.mutable_account_chain()) {
             link.mutable_outer()->clear_seqno();
           }
         });
       },
       20004,
       "ProvisionRoot: After consuming account chain from server (5 links up to seqno 0), didn't "
       "get account id preimage"},
      {"not added by the last membership link",
       [&] {
         store_.PutChain(ChainType::MEMBERSHIP, ForgedSideChains::kAccountId, side_.membership);
       },
       20004, "locate_user_in_membership_chain: "},
  };
  for (const Case& c : cases) {
    ServeUnrootedUser();
    c.arrange();
    const size_t fetches = Fetches().size();
    EXPECT_THAT([&] { Provision(laptop_, kLaptop); },
                ThrowsInternalError<ClientException>(c.code, 0, StartsWith(c.message)))
        << c.name;
    EXPECT_EQ(Fetches().size(), fetches + 1) << c.name;
  }
  EXPECT_EQ(RootPosts().size(), 0u);
}

// The laptop provisions the chain and adds a backup key; then the phone
// adds itself and waits for approval.
class BackupKeyTest : public ProvisionTest {
 protected:
  BackupKeyTest() {
    Provision(laptop_, kLaptop);
    laptop_.Load()->PostBackupKey(laptop_.ctx(), GenerateJBDeviceID(), backup_, "backup", {});
    phone_.Load()->PostDeviceAdd(phone_.ctx(), kPhone, {});
  }

  void Approve(const User& user, const DeviceKey& key) {
    UserLoader::ApproveFromBackupKey(phone_.ctx(), &phone_.env().gctx(), &user, key, {});
  }
  size_t Approvals() const { return server_.Chains().post_device_approve.Received().size(); }
  static size_t SeedsHeld(const User& user) {
    size_t held = 0;
    for (uint32_t g = 1; g <= user.GetLatestPUKPublicHalf(false)->Generation(); ++g) {
      held += user.GetPUKWithSeed(g).has_value() ? 1 : 0;
    }
    return held;
  }

  const DeviceKey backup_ = DeviceKey::KeyGen();
};

TEST_F(BackupKeyTest, TheBackupKeyApprovesANewDevice) {
  const std::shared_ptr<const User> waiting = phone_.Load();
  const size_t held_before = SeedsHeld(*waiting);
  const uint32_t generations = waiting->GetLatestPUKPublicHalf(false)->Generation();
  ASSERT_LT(held_before, generations);

  Approve(*waiting, backup_);

  // The fetch named the backup key, and the backup key signed the approval.
  const std::string backup_kid = backup_.SigningPair().ToKID().key_bytes();
  EXPECT_EQ(Fetches().back().chain_args(0).device_signing_key().key_bytes(), backup_kid);
  ASSERT_EQ(Approvals(), 1u);
  const v1::PostDeviceApproveRequest approval =
      server_.Chains().post_device_approve.Received().back();
  EXPECT_EQ(approval.device_approve_link().base().kid().key_bytes(), backup_kid);
  EXPECT_GT(approval.puk_seed_boxes().boxes_size(), 0);

  // The chain verifies with the approval, and the phone now opens every
  // generation; the user given was not changed.
  const std::shared_ptr<const User> approved = phone_.Load();
  EXPECT_EQ(approved->GetSeqno(), waiting->GetSeqno() + 1);
  EXPECT_EQ(SeedsHeld(*approved), generations);
  EXPECT_EQ(SeedsHeld(*waiting), held_before);
}

TEST_F(BackupKeyTest, AStaleUserOrAKeyNotOnTheChainPostsNothing) {
  const std::shared_ptr<const User> stale = phone_.Load();
  laptop_.Load()->PostDeviceRename(laptop_.ctx(), "work laptop");
  EXPECT_THAT([&] { Approve(*stale, backup_); },
              ThrowsInternalError<ClientException>(
                  20005, 0,
                  "ApproveFromBackupKey: seqno of sigchain fetched from backup key "
                  "doesn't match"));
  EXPECT_THAT([&] { Approve(*phone_.Load(), DeviceKey::KeyGen()); },
              ThrowsInternalError<ClientException>(20011, 0, HasSubstr("device not found")));
  EXPECT_EQ(Approvals(), 0u);
}

}  // namespace
}  // namespace jexobase
