// A load argument may carry a chain access token that another user handed
// this one (a meeting's, an e-mail sender's or recipient's): the token lets
// the key server reveal that user's withheld chains. However the argument
// is built, chained through its setters and copied, no block freed on the
// way, nor when the argument goes, may still hold the token.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sigchain/load_user_arg.h"
#include "support/freed_memory_watch.h"
#include "support/telltale.h"

namespace jexobase {
namespace {

using testing::Telltale;
using testing_util::FreedMemoryWatch;

TEST(SigchainFreedSecretsTest, AChainAccessTokenInALoadArgumentIsLeftNowhere) {
  if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  const std::string token = Telltale('a', 40);
  const std::string other = Telltale('A', 48);
  struct Case {
    const char* name;
    std::function<void()> build;
  };
  const std::vector<Case> cases = {
      {"a meeting token set on its own",
       [&] { LoadUserArg(UserID("bob")).SetMeetingSigchainToken(token); }},
      {"an e-mail sender's token, then the argument chained on",
       [&] {
         const LoadUserArg arg =
             LoadUserArg(UserID("bob")).SetSenderEmailSigchainToken(token).SetForceLatest();
       }},
      {"an e-mail recipient's token replaced by another",
       [&] {
         LoadUserArg arg(UserID("bob"));
         arg.SetRecipientEmailSigchainToken(token);
         arg.SetRecipientEmailSigchainToken(other);
       }},
      {"an argument copied and assigned over",
       [&] {
         LoadUserArg arg(UserID("bob"));
         arg.SetMeetingSigchainToken(token);
         LoadUserArg copy = arg;
         copy = LoadUserArg(UserID("carol")).SetMeetingSigchainToken(other);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::vector<uint8_t>> patterns{{token.begin(), token.end()},
                                                     {other.begin(), other.end()}};
    const FreedMemoryWatch watch(patterns);
    c.build();
    EXPECT_EQ(watch.Hits(), 0);
  }
}

}  // namespace
}  // namespace jexobase
