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

// The provider moved its key set: its discovery document now names another
// address, and the one the client first read answers 404. A token by the key
// the provider rotated in since is refused while the client asks the old
// address; once a kept failure would be due, it reads the provider's
// document again and the token verifies, as it would after a new sign-in.
TEST(IdpClientMovedKeySetTest, AKeySetThatMovedIsFoundOnceDue) {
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
  env.idp.FailRequests(FakeIdp::kJwksPath, FakeHTTPAnswer::Status(404, "moved"));
  keys_host.SetKeySet(TestJwsSigner::KeySet({old_key.PublicJwk(), new_key.PublicJwk()}));
  const Json::Value claims = json::makeObject({{"iss", "https://idp.test"},
                                               {"iat", Json::Int64(kNow - 60)},
                                               {"exp", Json::Int64(kNow + 3600)}});

  bool verified = false;
  // Two minutes: the client's fetch at the old address fails once, and the
  // next due fetch finds the set where the provider says it is.
  for (int minute = 1; minute <= 3 && !verified; ++minute) {
    env.user.clock.Advance(std::chrono::minutes(1));
    try {
      verified = env.client.VerifyIDToken(env.ctx, new_key.Sign("RS256", claims)) == claims;
    } catch (const std::exception&) {
    }
  }
  EXPECT_TRUE(verified) << "the key set's old address was asked for good";
  EXPECT_GT(keys_host.RequestCount(FakeIdp::kJwksPath), 0u);
}

}  // namespace
}  // namespace jexobase
