#include "identity/idp_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_curly_host.h"
#include "support/freed_memory_watch.h"
#include "support/test_user_context.h"

namespace jexobase::testing {
namespace {

TEST(IdpManagerTest, HoldsTheAccessTokenAndTheProxyAddress) {
  TestUserContext user;
  FakeCurlyHost host;
  for (const std::string proxy : {"https://proxy.example:3128", ""}) {
    IdpManager manager(&user.gctx, host.curly(), proxy);
    EXPECT_EQ(manager.GetProxyUrl(), proxy);
    EXPECT_FALSE(manager.HasIdpAccessToken());
    manager.SetIdpIDToken("id-token");
    EXPECT_FALSE(manager.HasIdpAccessToken());
    manager.SetIdpAccessToken("access-token");
    EXPECT_TRUE(manager.HasIdpAccessToken());
    manager.SetIdpAccessToken("");
    EXPECT_FALSE(manager.HasIdpAccessToken());
  }
}

// A token 40 bytes long with no repeated run, from `first`: a freed block
// that holds its bytes holds a copy of it.
std::string Token(char first, std::size_t size = 40) {
  std::string token(size, '\0');
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<char>(first + 2 * i);
  return token;
}

// The host refreshes both tokens, with longer ones, then the manager goes:
// no buffer that held one is freed unwiped.
TEST(IdpManagerTest, ReplacedAndDestroyedTokensLeaveNoCopyInFreedMemory) {
  if (!testing_util::FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  TestUserContext user;
  FakeCurlyHost host;
  const std::vector<std::string> tokens = {Token('A', 20), Token('B'), Token('!', 20),
                                           Token('"', 40)};
  std::vector<std::vector<uint8_t>> patterns;
  for (const std::string& token : tokens) patterns.emplace_back(token.begin(), token.end());
  testing_util::FreedMemoryWatch watch(patterns);
  {
    auto manager = std::make_unique<IdpManager>(&user.gctx, host.curly(), "https://proxy.test");
    manager->SetIdpAccessToken(tokens[0]);
    manager->SetIdpAccessToken(tokens[1]);
    manager->SetIdpIDToken(tokens[2]);
    manager->SetIdpIDToken(tokens[3]);
    EXPECT_TRUE(manager->HasIdpAccessToken());
  }
  EXPECT_EQ(watch.Hits(), 0);
}

}  // namespace
}  // namespace jexobase::testing
