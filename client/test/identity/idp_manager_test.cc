#include "identity/idp_manager.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_curly_host.h"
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

}  // namespace
}  // namespace jexobase::testing
