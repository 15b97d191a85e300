// The user chain against the e-mail and account chains: forged chains that
// tell one story pass, each disagreement gives its text, and the record of
// a verified identity-provider signature.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/proto_parse.h"
#include "sigchain/account_builder.h"
#include "sigchain/account_sigchain_state.h"
#include "sigchain/email_builder.h"
#include "sigchain/email_sigchain_state.h"
#include "sigchain/locate_user_in_membership_chain.h"
#include "sigchain/user_builder.h"
#include "sigchain/user_sigchain_state.h"
#include "support/forged_side_chains.h"
#include "support/forged_user_chain.h"
#include "support/internal_error_matchers.h"

namespace jexobase {
namespace {

namespace v1 = raradiver::v1;
using testing::ForgedSideChains;
using testing_util::ThrowsInternalError;

// The stored messages of three chains that agree: the user chain of the
// forged e-mail address's owner (root with another address, then an
// e-mail change to the forged address at the e-mail chain's seqno, then the
// account change to the forged account at seqno 3) and the forged e-mail and
// account chains.
struct Chains {
  // Kept as stored messages and not as State objects, so that a case can change single fields,
  // even into combinations that no chain of appended links would give.
  client::UserChainState user;
  client::EmailChainState email;
  client::AccountChainState account;
};

// GoogleTest builds a fresh fixture for each test. The constructor replays the forged links into
// states and keeps their messages in chains_; the checks then run on State objects rebuilt from
// those messages, so a test's edits never reach another test.
class CrossChecksTest : public ::testing::Test {
 protected:
  CrossChecksTest() {
    testing::UserChainForger forger(ForgedSideChains::kUid, 0);
    const testing::ForgeDevice device = testing::MakeForgeDevice(0x61);
    v1::UserID uid;
    uid.set_uid(ForgedSideChains::kUid);
    user_sigchain::State user(uid, false);
    // Forges one link and applies it to the state at once, so the order of the calls below fixes
    // the seqnos: root 1, e-mail change 2, account change 3.
    auto append = [&](const auto& draft) {
      const testing::ForgedLink link = forger.Append(draft);
      user_builder::Builder::append_link_internal(user, link.link);
    };
    append(forger.Root(device, testing::ForgePerUserKey(1)));
    // The seqno of the e-mail chain's last link equals its number of links, here 2. This is the
    // value that check_email_sc later compares with the e-mail chain's own seqno.
    append(EmailChangeAt(forger, ForgedSideChains::kEmail, forged_.email.size()));
    append(forger.AccountChange(ForgedSideChains::kAccountId, ForgedSideChains::kMembershipSeqno,
                                ForgedSideChains::kAdditionIndex));
    chains_.user = user.GetState();

    email_sigchain::State email{std::string()};
    // Each link is verified against the state left by the one before it, so the links must go in
    // chain order.
    for (const testing::ForgedLink& link : forged_.email) {
      email_builder::Builder::VerifyAndAppendLink(nullptr, nullptr, email, link.link, std::nullopt);
    }
    // Serialized and parsed back to get an editable message; the user state above hands its
    // message out through GetState.
    chains_.email = protoParseFromString<client::EmailChainState>(email.Serialize());
    account_sigchain::State account{std::string()};
    for (const testing::ForgedLink& link : forged_.account) {
      account_builder::Builder::VerifyAndAppendLink(nullptr, nullptr, account, link.link,
                                                    std::nullopt);
    }
    chains_.account = protoParseFromString<client::AccountChainState>(account.Serialize());
  }

  // An e-mail change whose details name `seqno` of the e-mail chain.
  static testing::UserLinkDraft<v1::InnerLinkEmailChange> EmailChangeAt(
      const testing::UserChainForger& forger, const std::string& address, uint64_t seqno) {
    return forger.EmailChange({address}, seqno);
  }

  // One edit of the agreeing chains and the text after "<check>: " that
  // `check` then throws; empty: accepted.
  struct Case {
    const char* name;
    // Gets a copy of the agreeing chains and may change any side of it.
    std::function<void(Chains&)> edit;
    std::string error;
  };
  // `name` is the prefix that the check puts before its text: "check_account_sc" and "account
  // member details account id must match account chain id" are joined with ": " to form the full
  // message expected.
  void Run(const std::vector<Case>& cases, const std::string& name,
           const std::function<void(const Chains&)>& check) const {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A new copy for each case. With a shared one, the first e-mail case, which clears the
      // details on both sides, would spoil all the later ones.
      Chains chains = chains_;
      c.edit(chains);
      if (c.error.empty()) {
        EXPECT_NO_THROW(check(chains));
      } else {
        EXPECT_THAT([&] { check(chains); },
                    ThrowsInternalError<InternalError>(1, 0, name + ": " + c.error));
      }
    }
  }

  // Initialized before the constructor body runs, which reads its links to build chains_.
  testing::ForgedSideChains forged_ = testing::MakeForgedSideChains();
  Chains chains_;
};

TEST_F(CrossChecksTest, ForgedChainsAgree) {
  const user_sigchain::State user(chains_.user);
  // Shows that the e-mail change replaced the root's address; otherwise the check below would
  // compare the wrong address.
  ASSERT_EQ(user.get_email(), ForgedSideChains::kEmail);
  EXPECT_NO_THROW(user.check_email_sc(email_sigchain::State(chains_.email)));
  EXPECT_NO_THROW(user.check_account_sc(account_sigchain::State(chains_.account)));

  // The membership chain places the user where the user chain says it was
  // added.
  google::protobuf::RepeatedPtrField<v1::LinkGeneric> membership;
  // Index i holds the link at seqno i + 1, so the list ends with the link at kMembershipSeqno, the
  // one the user's account change points to.
  for (size_t i = 0; i < ForgedSideChains::kMembershipSeqno; ++i) {
    *membership.Add() = forged_.membership[i].link;
  }
  v1::UserID uid;
  uid.set_uid(ForgedSideChains::kUid);
  const user_sigchain::MembershipLocation location =
      user_sigchain::locate_user_in_membership_chain(nullptr, membership, uid);
  const client::LocalAccountMemberDetails& member = user.get_account_member_details();
  EXPECT_EQ(location.user_sigchain_seqno, member.user_seqno().seqno());
  EXPECT_EQ(location.membership_link_seqno,
            member.account_member_details().account_member_sigchain_seqno().seqno());
  EXPECT_EQ(location.addition_index, member.account_member_details().addition_index());
}

TEST_F(CrossChecksTest, GrownEmailChainDisagrees) {
  // The address is given to its owner again: the e-mail chain is at seqno 3
  // while the user chain still records seqno 2.
  v1::LinkPreimages owner;
  owner.mutable_email_entity()->mutable_value()->mutable_user()->set_uid(ForgedSideChains::kUid);
  // The entropy must be in place before CommitmentTo is called, because the commitment covers the
  // whole entity, value and entropy alike.
  owner.mutable_email_entity()->mutable_entropy()->set_entropy_bytes(testing::FixedEntropy(9));
  auto change = testing::TimedInner<v1::InnerLinkChangeID>();
  *change.mutable_entity() = testing::CommitmentTo(owner.email_entity());
  // Grows a local state by a real link instead of editing a number, so the seqno moves from 2 to 3
  // the way it does when a chain is extended.
  email_sigchain::State email(chains_.email);
  email_builder::Builder::VerifyAndAppendLink(
      nullptr, nullptr, email,
      forged_.email_forge.Forge(static_cast<int64_t>(LinkType::EMAIL_ID_CHANGE), change, {}, &owner)
          .link,
      std::nullopt);
  // The owner is still the same user, which rules out the presence and user disagreements and
  // leaves the seqno as the difference.
  ASSERT_EQ(email.user().uid(), ForgedSideChains::kUid);
  EXPECT_THAT([&] { user_sigchain::State(chains_.user).check_email_sc(email); },
              ThrowsInternalError<InternalError>(
                  1, 0, "check_email_sc: email details must match email sigchain seqno: 2 != 3"));
}

TEST_F(CrossChecksTest, EmailDisagreements) {
  // Each presence case completes this sentence with the side that does have details, followed by a
  // summary of both chains.
  const std::string presence =
      "Email details must be present iff user details are present, but only ";
  const std::vector<Case> cases = {
      {"neither side has details, clouds differ",
       [](Chains& c) {
         // With no details on either side the check accepts before clouds matter; the same cloud
         // edit with details present is refused in the last case.
         c.user.clear_historical_email_details();
         c.email.clear_user();
         c.email.mutable_chain_state()->mutable_cloud_id()->set_id(2);
       },
       ""},
      {"hidden details in the last entry, e-mail chain of a group",
       [](Chains& c) {
         // Entry 0 comes from the root and entry 1 from the e-mail change. Only the last entry's
         // details are cleared, so the older address in entry 0 must not count as present.
         c.user.mutable_historical_email_details(1)->clear_email_details();
         c.email.clear_user();
         c.email.mutable_group()->set_gid("group-1");
       },
       ""},
      {"only the user chain has details", [](Chains& c) { c.email.clear_user(); },
       presence +
           "email details are present. [user_chain seqno:3 email:alice@example.com email_seqno:2] "
           "[email_chain seqno:2 user_id:]"},
      {"only the e-mail chain has a user",
       [](Chains& c) { c.user.clear_historical_email_details(); },
       presence +
           "user details are present. [user_chain seqno:3 email: email_seqno:0] [email_chain "
           "seqno:2 user_id:user-1]"},
      {"address", [](Chains& c) { c.email.mutable_email()->set_email("bob@example.com"); },
       "email details must match email chain address: alice@example.com != bob@example.com"},
      {"seqno recorded before the chain grew",
       [](Chains& c) {
         // Both seqnos are moved, to 4 and 5, so the text must take its numbers from these fields,
         // the user chain's first. Being behind by one is already refused.
         c.user.mutable_historical_email_details(1)
             ->mutable_email_details()
             ->mutable_email_sigchain_seqno()
             ->set_seqno(4);
         c.email.mutable_chain_state()->mutable_seqno()->set_seqno(5);
       },
       "email details must match email sigchain seqno: 4 != 5"},
      {"user", [](Chains& c) { c.email.mutable_user()->set_uid("user-2"); },
       "email chain user details must match user id: user-1 != user-2"},
      {"cloud", [](Chains& c) { c.email.mutable_chain_state()->mutable_cloud_id()->set_id(2); },
       "user cloud id doesn't match email (COMMERCIAL != GOVERNMENT)"},
  };
  Run(cases, "check_email_sc", [](const Chains& c) {
    user_sigchain::State(c.user).check_email_sc(email_sigchain::State(c.email));
  });
}

TEST_F(CrossChecksTest, AccountDisagreements) {
  const std::vector<Case> cases = {
      {"no member details, another account",
       [](Chains& c) {
         // Without member details there is no account id to compare, so another account is
         // accepted as long as the clouds agree.
         c.user.clear_local_account_member_details();
         c.account.mutable_account_id()->set_id("acct-2");
       },
       ""},
      {"account id", [](Chains& c) { c.account.mutable_account_id()->set_id("acct-2"); },
       "account member details account id must match account chain id"},
      {"cloud", [](Chains& c) { c.account.mutable_chain_state()->mutable_cloud_id()->set_id(2); },
       "user cloud id doesn't match account (COMMERCIAL != GOVERNMENT)"},
      {"no member details, another account in another cloud",
       [](Chains& c) {
         // Unlike the e-mail check, this one compares clouds even when the user has no member
         // details: the foreign account id passes, the cloud does not.
         c.user.clear_local_account_member_details();
         c.account.mutable_account_id()->set_id("acct-2");
         c.account.mutable_chain_state()->mutable_cloud_id()->set_id(2);
       },
       "user cloud id doesn't match account (COMMERCIAL != GOVERNMENT)"},
  };
  Run(cases, "check_account_sc", [](const Chains& c) {
    user_sigchain::State(c.user).check_account_sc(account_sigchain::State(c.account));
  });
}

TEST_F(CrossChecksTest, IdpSigVerified) {
  user_sigchain::State user(chains_.user);
  v1::Seqno seqno;
  // The seqno of the last link in the user chain, which has three.
  seqno.set_seqno(3);
  std::string first = "first";
  std::string second = "second";
  user.idp_sig_verified("text", seqno, &first, &second);
  EXPECT_EQ(user.GetState().idp_sig_info().text(), "text");
  EXPECT_EQ(user.GetState().idp_sig_info().first_optional_text(), "first");
  EXPECT_EQ(user.GetState().idp_sig_info().second_optional_text(), "second");
  // The seqno passed in is checked but not recorded in the info.
  EXPECT_FALSE(user.GetState().idp_sig_info().has_seqno());

  // Texts not given keep their values.
  std::string other = "other";
  // A second call at the same seqno is accepted and overwrites the text; a null pointer leaves the
  // stored optional text alone.
  user.idp_sig_verified("again", seqno, nullptr, &other);
  EXPECT_EQ(user.GetState().idp_sig_info().text(), "again");
  EXPECT_EQ(user.GetState().idp_sig_info().first_optional_text(), "first");
  EXPECT_EQ(user.GetState().idp_sig_info().second_optional_text(), "other");

  // Comparing the whole serialized state shows that a refused call changes nothing. "late" and
  // "second" differ from the stored "again" and "other", so a partial write would be noticed.
  const std::string before = user.Serialize();
  // One past the end of the chain, so the signature refers to a link that the state does not have.
  seqno.set_seqno(4);
  EXPECT_THAT(
      [&] { user.idp_sig_verified("late", seqno, &first, &second); },
      ThrowsInternalError<InternalError>(1, 116, "idp_sig_verified: invalid seqno on IDP sig"));
  EXPECT_EQ(user.Serialize(), before);
}

}  // namespace
}  // namespace jexobase
