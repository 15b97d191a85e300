// What one load of a user costs in database statements does not depend on
// how many users of other accounts this device stores: the checks of its
// stored tails read the records and tail rows of the user's own chains, not
// every record on the device.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/chain_type.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "sigchain/fetched_user_fixture.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user_sigchain_state.h"
#include "support/sql_statement_count.h"

namespace jexobase {
namespace {

using C = testing::ForgedSideChains;

class StoredUsersLoadCostTest : public testing::FetchedUserTest {
 protected:
  testing::Verified Load(size_t account_seqno) {
    return Verify(testing::AllChains(C::kUid), member_.AnswerAtAccountSeqno(account_seqno));
  }
  void LoadGenuine() { Load(member_.sides.account.size()).Rethrow(); }
  void DeleteTheAccountTail() {
    permanent_.Delete(ctx(), "tail_-" + std::to_string(static_cast<int>(ChainType::ACCOUNT)) +
                                 "-" + C::kAccountId);
  }
  raradiver::v1::LinkHash LatestAccountLink() const {
    raradiver::v1::LinkHash latest;
    latest.set_hash(member_.sides.account.back().link_hash);
    return latest;
  }

  // Records and tail rows of users of accounts of their own, as their
  // loads leave them: each attaches an account, ADN and e-mail chain that
  // no other user's record attaches.
  void StoreUsersOfOtherAccountsUpTo(size_t count) {
    user_sigchain::State member{client::UserChainState()};
    ASSERT_TRUE(storage_.FetchUser(ctx(), UserID(C::kUid), &member));
    for (; others_ < count; ++others_) {
      const std::string n = std::to_string(others_);
      client::UserChainState other = member.GetState();
      other.mutable_user_id()->set_uid("other-" + n);
      client::OtherChains& sides = *other.mutable_other_chains();
      sides.mutable_account_chain()->mutable_account_id()->set_id("acct-other-" + n);
      sides.mutable_adn_chain()->mutable_adn()->set_domain("other-" + n + ".example");
      sides.mutable_email_chain()->mutable_email()->set_email("bob@other-" + n + ".example");
      const user_sigchain::State record(other);
      storage_.StoreUser(ctx(), UserID("other-" + n), record);
      storage_.StoreTail(ctx(), ChainType::USER, "other-" + n, record.TailLinkHash());
      raradiver::v1::LinkHash account_tail;
      account_tail.set_hash(std::string(32, '\x5a').replace(0, n.size(), n));
      storage_.StoreTail(ctx(), ChainType::ACCOUNT, "acct-other-" + n, account_tail);
    }
  }

  struct Case {
    const char* name;
    // Leaves the member's stored state as the load to measure finds it.
    std::function<void()> prepare;
  };
  // The statements of one genuine load of the member, on a device with
  // `others` users of other accounts. The same load runs once before, so
  // that what is kept in step with the records has taken in the new ones.
  std::vector<std::string> StatementsOfALoad(const Case& c, size_t others) {
    StoreUsersOfOtherAccountsUpTo(others);
    c.prepare();
    LoadGenuine();
    c.prepare();
    const testing::SqlStatementCount count(gctx());
    LoadGenuine();
    return count.Statements();
  }

  testing::AccountMember member_{C::kUid};
  localstorage::Permanent permanent_{&gctx()};
  const SigchainStorage storage_{&gctx()};
  size_t others_ = 0;
};

std::string Listed(const std::vector<std::string>& statements) {
  std::string listed;
  for (const std::string& sql : statements) listed += "  " + sql + "\n";
  return listed;
}

TEST_F(StoredUsersLoadCostTest, ALoadsReadsDoNotGrowWithTheUsersOfOtherAccounts) {
  const size_t behind = member_.sides.account.size() - 1;
  const Case cases[] = {
      {"TheTailRowPresent", [] {}},
      // The first load of a side chain on this device looks for the records
      // that attach it: the account's members, not every user.
      {"TheSideTailRowNeverStored", [this] { DeleteTheAccountTail(); }},
      // The member's record attaches the account chain a link behind the
      // tail another member's load stored since: the tail row is checked for
      // a copy of another chain's tail.
      {"ALaggingMember",
       [this, behind] {
         localstorage::Cache(&gctx()).Delete(ctx(), "us_" + std::string(C::kUid));
         DeleteTheAccountTail();
         Load(behind).Rethrow();
         storage_.StoreTail(ctx(), ChainType::ACCOUNT, C::kAccountId, LatestAccountLink());
       }},
  };
  LoadGenuine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> with_8 = StatementsOfALoad(c, 8);
    const std::vector<std::string> with_32 = StatementsOfALoad(c, 32);
    EXPECT_EQ(with_8.size(), with_32.size())
        << "with 8 users of other accounts:\n"
        << Listed(with_8) << "with 32:\n"
        << Listed(with_32);
  }
}

}  // namespace
}  // namespace jexobase
