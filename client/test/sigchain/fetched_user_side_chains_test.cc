// The account, ADN, e-mail and membership chains of a fetched user: verified
// with the user chain, stored with it and under their own tails, held to
// their stored tails, and the account's minimum manifest version.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/enum_names.h"
#include "core/hex.h"
#include "core/log_level.h"
#include "raradiver/schema_test_support.h"
#include "sigchain/fetched_user_fixture.h"
#include "sigchain/user_loader_error_codes.h"
#include "sigchain/user_sigchain_state.h"
#include "support/forged_puk.h"
#include "support/internal_error_matchers.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing_util::ThrowsInternalError;
using C = ForgedSideChains;
using schema_test::Deterministic;

class FetchedUserSideChainsTest : public FetchedUserTest {};

TEST_F(FetchedUserSideChainsTest, VerifiedChainsAreStoredAndReadBackByAnotherContext) {
  const AccountMember member(C::kUid);
  const Verified v = Verify(AllChains(C::kUid), member.Answer());
  v.Rethrow();
  EXPECT_EQ(v.user->AccountSeqno(), 5u);
  EXPECT_EQ(v.user->GetAccountID(), C::kAccountId);
  EXPECT_EQ(v.user->Adn(), C::kAdn);
  EXPECT_EQ(v.user->EmailChain()->GetSeqno(), 2u);

  EXPECT_EQ(StoredTail(ChainType::USER, C::kUid), member.user.back().link_hash);
  EXPECT_EQ(StoredTail(ChainType::ACCOUNT, C::kAccountId), member.sides.account.back().link_hash);
  EXPECT_EQ(StoredTail(ChainType::ADN, C::kAdn), member.sides.adn.back().link_hash);
  EXPECT_EQ(StoredTail(ChainType::EMAIL, C::kEmail), member.sides.email.back().link_hash);

  // Another sign-in on the same file reads the same user, side chains
  // included.
  TestUserContext reader(kOwn);
  reader.OpenDatabaseFile(dir_.str(), ForgeBoxDeviceKey(0x0d));
  const SigchainStorage storage(&reader.gctx);
  user_sigchain::State read{client::UserChainState()};
  ASSERT_TRUE(storage.FetchUser(reader.ctx, UserID(C::kUid), &read));
  EXPECT_TRUE(Deterministic(read.GetState()) == Deterministic(v.user->CloneState()->GetState()));
  EXPECT_EQ(read.GetState().other_chains().account_chain().chain_state().seqno().seqno(), 5u);
  EXPECT_EQ(read.GetState().other_chains().adn_chain().chain_state().seqno().seqno(), 2u);
  EXPECT_EQ(read.GetState().other_chains().email_chain().chain_state().seqno().seqno(), 2u);
}

// The user chain's tail is stored only with the user's record, so a refused
// answer leaves both where they were and the record is never behind it.
TEST_F(FetchedUserSideChainsTest, AMovedAccountTailRaisesTheAlarmAndStoresNoUserTail) {
  AccountMember member(C::kUid);
  const Verified first = Verify(AllChains(C::kUid), member.Answer());
  first.Rethrow();
  const std::string stored_user = Deterministic(*StoredUser(C::kUid));
  const std::string stored_user_tail = member.user.back().link_hash;

  // This device once verified an account chain that the server no longer
  // serves.
  const ForgedLink foreign = ForgeSideChainRoot(ChainType::ACCOUNT, "acct-other");
  v1::LinkHash foreign_hash;
  foreign_hash.set_hash(foreign.link_hash);
  SigchainStorage(&gctx()).StoreTail(ctx(), ChainType::ACCOUNT, C::kAccountId, foreign_hash);

  member.AddUserLink();
  member.AddAccountSettings(1);
  const Verified v = Verify(AllChains(C::kUid), member.Answer(), first.user);
  EXPECT_THAT(
      [&] { v.Rethrow(); },
      ThrowsInternalError<ClientException>(
          1, 120,
          HasSubstr("check_and_store_tail: Stored tail: " + hexEncodeUnchecked(foreign.link_hash) +
                    " not found on current chain: ACCOUNT")));
  EXPECT_EQ(StoredTail(ChainType::USER, C::kUid), stored_user_tail);
  EXPECT_NE(stored_user_tail, member.user.back().link_hash);
  EXPECT_EQ(StoredTail(ChainType::ACCOUNT, C::kAccountId), foreign.link_hash);
  EXPECT_TRUE(Deterministic(*StoredUser(C::kUid)) == stored_user);
  // The load context keeps the user as it was.
  EXPECT_EQ(v.user, first.user);

  // Every later load fails the same way.
  EXPECT_THROW(Verify(AllChains(C::kUid), member.Answer(), first.user).Rethrow(), ClientException);
}

// A side chain the answer cuts below what this device verified is that
// chain's rollback, and is refused as one whatever else of the answer the
// cut contradicts (the user chain's account details, the ADN the account
// names), on a load from scratch and on a reload of the account chain over
// the held user alike. (A load on top of the held chains takes no news from
// links left out.)
TEST_F(FetchedUserSideChainsTest, ASideChainCutBelowItsTailIsRefusedAsItsRollback) {
  using Chain = google::protobuf::RepeatedPtrField<v1::LinkGeneric>;
  AccountMember member(C::kUid);
  const Verified genuine = Verify(AllChains(C::kUid), member.Answer());
  genuine.Rethrow();
  const struct {
    const char* name;
    ChainType type;
    std::string tail;
    Chain* (*chain)(v1::GetSigchainResponse&);
    // How many links are left.
    int left;
  } cuts[] = {
      {"AccountByOne", ChainType::ACCOUNT, member.sides.account.back().link_hash,
       [](v1::GetSigchainResponse& r) { return r.mutable_account_chain(); },
       static_cast<int>(member.sides.account.size()) - 1},
      {"AccountToItsRoot", ChainType::ACCOUNT, member.sides.account.back().link_hash,
       [](v1::GetSigchainResponse& r) { return r.mutable_account_chain(); }, 1},
      {"AdnByOne", ChainType::ADN, member.sides.adn.back().link_hash,
       [](v1::GetSigchainResponse& r) { return r.mutable_adn_chain(); },
       static_cast<int>(member.sides.adn.size()) - 1},
      {"EmailByOne", ChainType::EMAIL, member.sides.email.back().link_hash,
       [](v1::GetSigchainResponse& r) { return r.mutable_email_chain(); },
       static_cast<int>(member.sides.email.size()) - 1},
  };
  for (const auto& cut : cuts) {
    for (const bool from_scratch : {true, false}) {
      if (!from_scratch && cut.type != ChainType::ACCOUNT) continue;
      SCOPED_TRACE(std::string(cut.name) + (from_scratch ? "/FromScratch" : "/AccountReload"));
      v1::GetSigchainResponse answer = member.Answer();
      Chain& chain = *cut.chain(answer);
      chain.DeleteSubrange(cut.left, chain.size() - cut.left);
      EXPECT_THAT(RefusalOf([&] {
                    Verify(AllChains(C::kUid), answer, from_scratch ? nullptr : genuine.user,
                           !from_scratch)
                        .Rethrow();
                  }),
                  ::testing::StartsWith(RefusalOf([&] {
                    throw ClientException(
                        1,
                        "check_and_store_tail: Stored tail: " + hexEncodeUnchecked(cut.tail) +
                            " not found on current chain: " + to_string(cut.type),
                        kUserLoaderRefusal);
                  })));
      EXPECT_EQ(StoredTail(cut.type, cut.type == ChainType::ACCOUNT ? C::kAccountId
                                     : cut.type == ChainType::ADN   ? C::kAdn
                                                                    : C::kEmail),
                cut.tail);
    }
  }
}

TEST_F(FetchedUserSideChainsTest, AccountMinimumManifestVersionOfTheOwnUser) {
  const struct {
    int64_t minimum;
    jxmail::ManifestVersionObsolescence expected;
  } cases[] = {
      {23, jxmail::ManifestVersionObsolescence::OBSOLETE},
      {0, jxmail::ManifestVersionObsolescence::OKAY},
      {22, jxmail::ManifestVersionObsolescence::OKAY},
  };
  // The signed-in user's account chain gains one settings link per case.
  AccountMember member(kOwn);
  std::shared_ptr<User> held;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minimum);
    gctx().SetManifestVersionObsolescence(c.expected == jxmail::ManifestVersionObsolescence::OKAY
                                              ? jxmail::ManifestVersionObsolescence::OBSOLETE
                                              : jxmail::ManifestVersionObsolescence::OKAY);
    member.AddAccountSettings(c.minimum);
    const size_t before = LoggedAt(LogLevel_Info, "manifest version is obsolete!").size();
    const Verified v = Verify(AllChains(kOwn), member.Answer(), held);
    v.Rethrow();
    held = v.user;
    EXPECT_EQ(gctx().GetManifestVersionObsolescence(), c.expected);
    const std::vector<std::string> lines = LoggedAt(LogLevel_Info, "manifest version is obsolete!");
    if (c.minimum == 23) {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_THAT(lines.back(), HasSubstr("manifest version is obsolete! current 22 < min 23"));
    } else {
      EXPECT_EQ(lines.size(), before);
    }
  }
  // Another user's account leaves the setting alone.
  AccountMember other(C::kUid);
  for (const int64_t minimum : {23, 0, 22, 23}) other.AddAccountSettings(minimum);
  // (Its e-mail chain is not asked for: the forged address is the signed-in
  // user's.)
  Verify(LoadUserArg(UserID(C::kUid)).SetNeedAccount(true), other.Answer()).Rethrow();
  EXPECT_EQ(gctx().GetManifestVersionObsolescence(), jxmail::ManifestVersionObsolescence::OKAY);
}

TEST_F(FetchedUserSideChainsTest, MembershipChainMustAgreeWithTheUserChain) {
  const ForgedSideChains sides = MakeForgedSideChains(C::kUid);
  google::protobuf::RepeatedPtrField<v1::LinkGeneric> membership;
  AddLinks(&membership, sides.membership, 0, C::kMembershipSeqno);
  const google::protobuf::RepeatedPtrField<v1::LinkGeneric> none;

  // The user chain's record: user seqno, membership link seqno, index.
  const auto state = [](bool details, const std::string& account, uint64_t user_seqno,
                        uint64_t link_seqno, int64_t index) {
    client::UserChainState message;
    message.mutable_user_id()->set_uid(C::kUid);
    if (details) {
      auto* local = message.mutable_local_account_member_details();
      local->mutable_user_seqno()->set_seqno(user_seqno);
      auto* amd = local->mutable_account_member_details();
      amd->mutable_account_id()->set_id(account);
      amd->mutable_account_member_sigchain_seqno()->set_seqno(link_seqno);
      amd->set_addition_index(index);
    }
    return user_sigchain::State(message);
  };
  const std::string prefix = "verify_account_membership_cross_chain: ";
  const struct {
    const char* name;
    user_sigchain::State state;
    const google::protobuf::RepeatedPtrField<v1::LinkGeneric>& chain;
    std::string error;
  } cases[] = {
      {"agreeing", state(true, C::kAccountId, 3, 2, 0), membership, ""},
      {"user seqno", state(true, C::kAccountId, 4, 2, 0), membership,
       "invalid account membership on user chain seqno: membership chain claims seqno: 3, actual "
       "user chain seqno: 4"},
      {"link seqno", state(true, C::kAccountId, 3, 5, 0), membership,
       "invalid membership chain link seqno: user chain claims seqno: 5, actual seqno: 2"},
      {"addition index", state(true, C::kAccountId, 3, 2, 1), membership,
       "invalid addition index in membership chain link: user chain claims: 1, actual index: 0"},
      {"no account but a chain", state(true, "", 3, 0, 0), membership,
       "User sigchain claims the user is not in an account but still got membership chain from "
       "the server"},
      {"hidden details and a chain", state(false, "", 0, 0, 0), membership,
       "unexpected account membership chain when account membership details in user chain are "
       "not available"},
      {"no account and no chain", state(true, "", 3, 0, 0), none, ""},
      {"hidden details and no chain", state(false, "", 0, 0, 0), none, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto check = [&] {
      loader_->verify_account_membership_cross_chain(ctx(), c.chain, c.state, UserID(C::kUid));
    };
    if (c.error.empty()) {
      EXPECT_NO_THROW(check());
    } else {
      EXPECT_THAT(check, ThrowsInternalError<ClientException>(1, 120, prefix + c.error));
    }
  }
  // A member whose account sent no membership chain cannot be located.
  EXPECT_THAT(
      [&] {
        loader_->verify_account_membership_cross_chain(
            ctx(), none, state(true, C::kAccountId, 3, 2, 0), UserID(C::kUid));
      },
      ThrowsInternalError<ClientException>(20004, 0, HasSubstr("locate_user_in_membership_chain")));
  EXPECT_THAT(Logged("verify_account_membership_cross_chain"),
              Contains("processing membership chain of size: 2"));
}

}  // namespace
}  // namespace jexobase::testing
