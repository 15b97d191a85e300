// A typed request or answer of the local RPC is wiped by one rule before it
// is freed, on both sides of the channel. Besides access tokens, device
// keys and seeds, a load request carries the chain access token that
// another user handed this one (a meeting's, an e-mail sender's or
// recipient's): every message that carries one must leave no copy of it.

#include "ipc/rpc_secrets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/rpc_requests.pb.h"
#include "support/freed_memory_watch.h"
#include "support/telltale.h"

namespace jexobase {
namespace {

using testing::Telltale;
using testing_util::FreedMemoryWatch;

void PutToken(raradiver::v1::SigchainToken* field, const std::string& token) {
  field->set_type(raradiver::v1::SigchainToken::MEETING_TOKEN);
  field->set_token(token);
}

// Fills a message of type M with `token` through `fill`, then lets it go
// the way a held request goes: wiped, then freed.
template <typename M>
std::function<void(const std::string&)> HeldAndFreed(
    std::function<void(M&, const std::string&)> fill) {
  return [fill](const std::string& token) {
    M message;
    fill(message, token);
    const SecretsWiper<M> wipe{&message};
  };
}

TEST(RpcSecretsTest, EveryMessageCarryingAChainAccessTokenIsWipedBeforeItIsFreed) {
  if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  const std::string token = Telltale('a', 40);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> run;
  };
  const std::vector<Case> cases = {
      {"a load request",
       HeldAndFreed<client::LoadUserRPCRequest>([](auto& request, const std::string& t) {
         PutToken(request.mutable_arg()->mutable_sigchain_access_token(), t);
       })},
      {"a batch load request",
       HeldAndFreed<client::LoadUserBatchRPCRequest>([](auto& request, const std::string& t) {
         PutToken((*request.mutable_args())["bob"].mutable_sigchain_access_token(), t);
       })},
      {"a debug request for a user",
       HeldAndFreed<client::UserLoaderDebugUserRPCRequest>([](auto& request, const std::string& t) {
         PutToken(request.mutable_arg()->mutable_sigchain_access_token(), t);
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::vector<uint8_t>> patterns{{token.begin(), token.end()}};
    const FreedMemoryWatch watch(patterns);
    c.run(token);
    EXPECT_EQ(watch.Hits(), 0);
  }
}

}  // namespace
}  // namespace jexobase
