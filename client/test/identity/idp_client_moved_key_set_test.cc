#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "identity/idp_client.h"
#include "identity/idp_client_env.h"
#include "support/fake_idp.h"
#include "support/test_jws_signer.h"
#include "transport/curly_http_request.h"
#include "util/json.h"
#include "util/url.h"

namespace jexobase {
namespace {

using testing::FakeHTTPAnswer;
using testing::FakeIdp;
using testing::IdpClientEnv;
using testing::TestJwsSigner;

constexpr std::int64_t kNow = 1700000000;

// The provider rotated a key in and moved its key set: its discovery
// document now names another address, where the old address answers 404 or
// still serves the stale set. A token by the new key is refused by the set
// the client holds; once the last fetch is due, the client asks the
// provider where its key set is and the token verifies, as it would after a
// new sign-in, rather than asking the old address for good.
TEST(IdpClientMovedKeySetTest, AKeySetThatMovedIsFetchedWhereTheProviderNamesIt) {
  struct Row {
    const char* name;
    bool old_address_answers_404;
  };
  for (const Row& row : {Row{"old address gone", true}, Row{"old address stale", false}}) {
    SCOPED_TRACE(row.name);
    IdpClientEnv env;
    FakeIdp keys_host("keys.idp.test");
    env.host.web().SetHTTPHandler([&](const CurlyHTTPRequest& request) {
      return URL(request.URL()).GetHost() == keys_host.Host() ? keys_host.Handle(request)
                                                              : env.idp.Handle(request);
    });
    const TestJwsSigner old_key{testpki::KeyType::kRsa2048, "idp-key-1"};
    const TestJwsSigner new_key{testpki::KeyType::kRsa2048, "idp-key-2"};
    env.user.clock.Set(kNow * 1000000000);
    env.idp.SetKeySet(TestJwsSigner::KeySet({old_key.PublicJwk()}));
    env.Loaded();

    Json::Value moved = env.idp.DefaultDiscoveryDocument();
    moved["jwks_uri"] = keys_host.Origin() + FakeIdp::kJwksPath;
    env.idp.SetDiscoveryDocument(json::to_string(moved));
    if (row.old_address_answers_404) {
      env.idp.FailRequests(FakeIdp::kJwksPath, FakeHTTPAnswer::Status(404, "moved"));
    }
    keys_host.SetKeySet(TestJwsSigner::KeySet({old_key.PublicJwk(), new_key.PublicJwk()}));
    const Json::Value claims = json::makeObject({{"iss", "https://idp.test"},
                                                 {"iat", Json::Int64(kNow - 60)},
                                                 {"exp", Json::Int64(kNow + 3600)}});
    const std::string token = new_key.Sign("RS256", claims);

    const auto verifies = [&] {
      try {
        return env.client.VerifyIDToken(env.ctx, token) == claims;
      } catch (const std::exception&) {
        return false;
      }
    };
    EXPECT_FALSE(verifies());
    env.user.clock.Advance(std::chrono::minutes(1));
    EXPECT_TRUE(verifies()) << "the key set was asked for where it no longer is";
    EXPECT_EQ(keys_host.RequestCount(FakeIdp::kJwksPath), 1u);
  }
}

}  // namespace
}  // namespace jexobase
