// Users of one account loaded in parallel, each verifying the account chain
// from an answer that is sometimes one link behind: the newer tail, once
// stored, is never overwritten by the older one.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/client_exception.h"
#include "sigchain/fetched_user_fixture.h"

namespace jexobase::testing {
namespace {

using C = ForgedSideChains;

class StoredTailThreadsTest : public FetchedUserTest {};

TEST_F(StoredTailThreadsTest, OlderAccountAnswersNeverOverwriteTheNewerTail) {
  constexpr int kUsers = 4;
  constexpr int kLoads = 4;
  std::vector<AccountMember> members;
  for (int i = 0; i < kUsers; ++i) {
    members.emplace_back("member-" + std::to_string(i));
    // Account seqno 11: five links of the forged account and six settings.
    for (int s = 0; s < 6; ++s) members.back().AddAccountSettings(s);
  }
  const std::string tail10 = members[0].sides.account[9].link_hash;
  const std::string tail11 = members[0].sides.account[10].link_hash;

  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kUsers; ++i) {
    threads.emplace_back([&, i] {
      const std::string uid = "member-" + std::to_string(i);
      const auto on = Context::NewWorkerThreadContext(Context::JB_SERVICE);
      for (int k = 0; k < kLoads; ++k) {
        const size_t seqno = (i + k) % 2 == 0 ? 10 : 11;
        const Verified v =
            VerifyOn(on, LoadUserArg(UserID(uid)).SetNeedAccount(true),
                     members[static_cast<size_t>(i)].AnswerAtAccountSeqno(seqno), nullptr, true);
        try {
          v.Rethrow();
        } catch (const ClientException&) {
          // An answer at 10 after 11 was stored: the rollback alarm.
          ++refused;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(StoredTail(ChainType::ACCOUNT, C::kAccountId), tail11);
  EXPECT_NE(tail10, tail11);
  EXPECT_GT(refused.load(), 0);
  EXPECT_LE(refused.load(), kUsers * kLoads / 2);
}

}  // namespace
}  // namespace jexobase::testing
