#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hex.h"
#include "identity/idp_client.h"
#include "identity/idp_client_env.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "support/fake_idp.h"
#include "util/url.h"

namespace jexobase {
namespace {

using testing::FakeIdp;
using testing::IdpClientEnv;
using testing::IdpRequest;
using testing::ProxyAuthorizationVerifies;

void expectTunnelled(const IdpClientEnv& env, const IdpRequest& request,
                     const std::string& target) {
  EXPECT_TRUE(request.privacy_mode) << request.url;
  EXPECT_EQ(request.proxy, IdpClientEnv::kProxy);
  ASSERT_EQ(request.proxy_headers.GetAll().size(), 1u) << request.url;
  EXPECT_TRUE(ProxyAuthorizationVerifies(request.proxy_headers, target, "user-1",
                                         env.device_key.PublicSigningKey()))
      << request.url;
}

TEST(IdpClientRequestsTest, ConfigurationAndKeySetAreFetchedThroughTheProxy) {
  IdpClientEnv env;
  env.client.LoadOpenIDConfiguration(env.ctx, URL("https://idp.test:8443/ignored"));

  const std::vector<IdpRequest> requests = env.idp.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "https://idp.test:8443/.well-known/openid-configuration");
  EXPECT_EQ(requests[1].url, "https://idp.test/jwks.json");
  for (const IdpRequest& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_TRUE(request.headers.GetAll().empty()) << request.url;
    EXPECT_EQ(request.body, "");
  }
  // The proxy is asked for a tunnel to the host and port of each request.
  expectTunnelled(env, requests[0], "idp.test:8443");
  expectTunnelled(env, requests[1], "idp.test:443");
  EXPECT_FALSE(ProxyAuthorizationVerifies(requests[1].proxy_headers, "idp.test:8443", "user-1",
                                          env.device_key.PublicSigningKey()));
}

TEST(IdpClientRequestsTest, SnapshotUploadIsExact) {
  IdpClientEnv env;
  IdpClient& client = env.Loaded();
  const raradiver::v1::IdentitySnapshot snapshot = env.Snapshot();
  const std::string hex = hexEncodeUnchecked(snapshot.SerializeAsString());

  const raradiver::v1::IDPAttestation attestation =
      client.PutIdentitySnapshot(env.ctx, FakeIdp::kAccessToken, snapshot, true, true);

  EXPECT_EQ(attestation.token(), FakeIdp::kAttestationToken);
  const IdpRequest upload = env.idp.Requests().back();
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.url, "https://idp.test/idsnapshot?userinfo=profile+email");
  const HTTPHeaders::Map headers{{"accept", "application/idsnapshot+jwt;charset=UTF-8"},
                                 {"authorization", "Bearer " + FakeIdp::kAccessToken},
                                 {"content-type", "application/json;charset=UTF-8"}};
  EXPECT_EQ(upload.headers.GetAll(), headers);
  EXPECT_EQ(upload.body, "{\n\t\"identity_snapshot\" : \"" + hex + "\"\n}");
  expectTunnelled(env, upload, "idp.test:443");
  EXPECT_EQ(env.idp.UploadedSnapshots(), std::vector<std::string>{hex});
  EXPECT_THAT(env.Logged("putIdentitySnapshotBytes"),
              ::testing::ElementsAre(
                  "Posting snapshot: " + hex,
                  "Identity snapshot length (hex-encoded): " + std::to_string(hex.size())));
}

TEST(IdpClientRequestsTest, AttestationFetchIsExact) {
  IdpClientEnv env;
  const raradiver::v1::IDPAttestation attestation =
      env.Loaded().GetAttestation(env.ctx, FakeIdp::kAccessToken, false, true);

  EXPECT_EQ(attestation.token(), FakeIdp::kAttestationToken);
  const IdpRequest fetch = env.idp.Requests().back();
  EXPECT_EQ(fetch.method, "GET");
  EXPECT_EQ(fetch.url, "https://idp.test/idsnapshot?userinfo=profile");
  EXPECT_EQ(fetch.headers.Get("authorization"), "Bearer " + FakeIdp::kAccessToken);
  EXPECT_EQ(fetch.headers.GetAll().size(), 3u);
  EXPECT_EQ(fetch.body, "");
  expectTunnelled(env, fetch, "idp.test:443");
}

TEST(IdpClientRequestsTest, UserinfoQueryReplacesTheWholeQuery) {
  const struct {
    bool show_email;
    bool show_profile_name;
    const char* url;
  } cases[] = {
      {true, true, "https://idp.test/s?userinfo=profile+email"},
      {true, false, "https://idp.test/s?userinfo=email"},
      {false, true, "https://idp.test/s?userinfo=profile"},
      {false, false, "https://idp.test/s?userinfo="},
  };
  for (const auto& c : cases) {
    URL url("https://idp.test/s?old=1&other=2");
    append_userinfo_query(url, c.show_email, c.show_profile_name);
    EXPECT_EQ(url.ToString(), c.url) << c.show_email << c.show_profile_name;
  }
}

TEST(IdpClientRequestsTest, SnapshotPathReplacesThePathOfTheProviderURL) {
  IdpClientEnv env;
  env.idp.SetDiscoveryDocument(
      R"({"authorization_endpoint":"https://idp.test/a","token_endpoint":"https://idp.test/t",)"
      R"("jwks_uri":"https://idp.test/jwks.json"})");
  env.client.LoadOpenIDConfiguration(env.ctx, URL("https://idp.test/tenant/one"));
  env.client.SetIDPSnapshotPath("/tenant/one/idsnapshot");
  env.idp.FailRequests("/tenant/one/idsnapshot", testing::FakeHTTPAnswer::Status(200, "tok"));

  EXPECT_EQ(env.client.GetAttestation(env.ctx, "t", false, false).token(), "tok");
  EXPECT_EQ(env.idp.Requests().back().url, "https://idp.test/tenant/one/idsnapshot?userinfo=");
}

}  // namespace
}  // namespace jexobase
