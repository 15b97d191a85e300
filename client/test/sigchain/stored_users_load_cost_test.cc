// What one load of a user costs in database statements does not depend on
// how many users of other accounts this device stores: the checks of its
// stored tails read the records and tail rows of the user's own chains, not
// every record on the device.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/chain_type.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "sigchain/fetched_user_fixture.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user_sigchain_state.h"
#include "support/account_member.h"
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
  raradiver::v1::LinkHash LatestAccountLink() const {
    raradiver::v1::LinkHash latest;
    latest.set_hash(member_.sides.account.back().link_hash);
    return latest;
  }

  // Users of accounts of their own up to `count`, as their loads leave
  // them.
  void StoreUsersOfOtherAccountsUpTo(size_t count) {
    user_sigchain::State member{client::UserChainState()};
    ASSERT_TRUE(storage_.FetchUser(ctx(), UserID(C::kUid), &member));
    testing::StoreUsersOfOtherAccounts(ctx(), storage_, member, others_, count);
    others_ = std::max(others_, count);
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
      {"TheSideTailRowNeverStored", [this] { testing::ForgetTheAccountTail(ctx(), &gctx()); }},
      // The member's record attaches the account chain a link behind the
      // tail another member's load stored since: the tail row is checked for
      // a copy of another chain's tail.
      {"ALaggingMember",
       [this, behind] {
         localstorage::Cache(&gctx()).Delete(ctx(), "us_" + std::string(C::kUid));
         testing::ForgetTheAccountTail(ctx(), &gctx());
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

// A load that moves the user on reads the user's record twice, whatever
// chains it holds: once for the user chain's rollback verdict, which comes
// first, and once for the commit that replaces it, which writes over the
// record it read without reading it again.
TEST_F(StoredUsersLoadCostTest, ALoadReadsTheUsersRecordOnceForItsVerdictAndOnceForItsCommit) {
  LoadGenuine();
  member_.AddUserLink();
  const testing::SqlStatementCount count(gctx());
  LoadGenuine();
  const std::vector<std::string>& statements = count.Statements();
  EXPECT_EQ(std::count(statements.begin(), statements.end(),
                       "SELECT value FROM kv_store_cache WHERE key=?"),
            2)
      << Listed(statements);
}

}  // namespace
}  // namespace jexobase
