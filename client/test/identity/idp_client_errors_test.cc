#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/http_response_exception.h"
#include "identity/idp_client.h"
#include "identity/idp_client_env.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "support/fake_idp.h"
#include "support/internal_error_matchers.h"
#include "util/json.h"
#include "util/url.h"

namespace jexobase {
namespace {

using testing::FakeHTTPAnswer;
using testing::FakeIdp;
using ::testing::HasSubstr;
using testing::IdpClientEnv;
using ::testing::Not;
using testing_util::ThrowsInternalError;

constexpr int kIdpError = 116;
const std::string kConfigError = "LoadOpenIDConfiguration: can't parse openid configuration: ";

std::string document(const std::string& jwks_uri, const std::string& extra = "") {
  return R"({"authorization_endpoint":"https://idp.test/a","token_endpoint":"https://idp.test/t",)"
         R"("jwks_uri":")" +
         jwks_uri + "\"" + extra + "}";
}

// A document of exactly `size` bytes.
std::string paddedDocument(std::size_t size) {
  const std::string frame = document("https://idp.test/jwks.json", R"(,"pad":"")");
  return frame.substr(0, frame.size() - 2) + std::string(size - frame.size(), 'x') + "\"}";
}

TEST(IdpClientErrorsTest, BadDiscoveryDocumentsAreConfigurationErrors) {
  const struct {
    std::string body;
    std::string inner;
  } cases[] = {
      {R"({"authorization_endpoint":"https://idp.test/a","token_endpoint":"https://idp.test/t"})",
       "2: JSON error: \"jwks_uri\" field is required"},
      {document(""), "2: JSON error: \"jwks_uri\" field must not be an empty string"},
      {R"({"authorization_endpoint":"https://idp.test/a","token_endpoint":7,"jwks_uri":"x"})",
       "2: JSON error: expected \"token_endpoint\" to be a string, got int"},
      {"[]", "1: JSON parse error: input json is not an object"},
      // A key set fetched in the clear could be swapped to vouch for forgeries.
      {document("http://idp.test/jwks.json"), "1: \"jwks_uri\" must be an https URL"},
      {paddedDocument(IdpClient::kMaxDocumentSize + 1),
       "1: discovery document of 1048577 bytes exceeds the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    IdpClientEnv env;
    env.idp.SetDiscoveryDocument(c.body);
    EXPECT_THAT([&] { env.client.LoadOpenIDConfiguration(env.ctx, URL(env.idp.Origin())); },
                ThrowsInternalError<ClientException>(1, kIdpError, kConfigError + c.inner))
        << c.inner;
    EXPECT_EQ(env.idp.Requests().size(), 1u) << "no key set is fetched: " << c.inner;
  }
}

TEST(IdpClientErrorsTest, UnparsableEndpointNamesItsMember) {
  IdpClientEnv env;
  env.idp.SetDiscoveryDocument(
      R"({"authorization_endpoint":"https://idp.test/a","token_endpoint":"https://bad host/",)"
      R"("jwks_uri":"https://idp.test/jwks.json"})");
  EXPECT_THAT(
      [&] { env.client.LoadOpenIDConfiguration(env.ctx, URL(env.idp.Origin())); },
      ThrowsInternalError<ClientException>(
          1, kIdpError,
          HasSubstr(kConfigError + "1: Failed to parse URL in \"token_endpoint\" field: ")));
}

TEST(IdpClientErrorsTest, DocumentsUpToTheLimitAreRead) {
  IdpClientEnv env;
  env.idp.SetDiscoveryDocument(paddedDocument(IdpClient::kMaxDocumentSize));
  env.idp.SetKeySet(R"({"keys":[]})" + std::string(IdpClient::kMaxDocumentSize - 11, ' '));
  env.client.LoadOpenIDConfiguration(env.ctx, URL(env.idp.Origin()));
  EXPECT_EQ(env.idp.Requests().size(), 2u);
}

TEST(IdpClientErrorsTest, BadKeySetsAreConfigurationErrors) {
  const std::string keys_error = "1: getJSONWebKeys: can't extract JSON web keys: ";
  const struct {
    FakeHTTPAnswer answer;
    std::string inner;
  } cases[] = {
      {FakeHTTPAnswer::Status(200, R"({"keys":{}})"),
       keys_error +
           "1: LoadJWKSetFromJSON: can't extract JSON web keys: 'keys' field was not array"},
      {FakeHTTPAnswer::Status(200,
                              R"({"keys":[]})" + std::string(IdpClient::kMaxDocumentSize, ' ')),
       keys_error + "1: key set of 1048587 bytes exceeds the limit of 1048576 bytes"},
      {FakeHTTPAnswer::Status(500, "down"), "5001: http bad response code: 500 | down"},
  };
  for (const auto& c : cases) {
    IdpClientEnv env;
    env.idp.FailRequests(FakeIdp::kJwksPath, c.answer);
    EXPECT_THAT([&] { env.client.LoadOpenIDConfiguration(env.ctx, URL(env.idp.Origin())); },
                ThrowsInternalError<ClientException>(1, kIdpError, kConfigError + c.inner))
        << c.inner;
  }
}

TEST(IdpClientErrorsTest, DiscoveryRequestFailuresPassUnchanged) {
  IdpClientEnv env;
  env.idp.FailRequests(FakeIdp::kDiscoveryPath, FakeHTTPAnswer::Status(503, "later"));
  EXPECT_THAT(
      [&] { env.client.LoadOpenIDConfiguration(env.ctx, URL(env.idp.Origin())); },
      ThrowsInternalError<HTTPResponseException>(5001, 33, "http bad response code: 503 | later"));
}

TEST(IdpClientErrorsTest, FailedReloadKeepsTheEarlierConfiguration) {
  IdpClientEnv env;
  IdpClient& client = env.Loaded();
  env.idp.SetDiscoveryDocument("{}");
  EXPECT_THROW(client.LoadOpenIDConfiguration(env.ctx, URL("https://idp.test:8443")),
               ClientException);
  EXPECT_EQ(client.GetAttestation(env.ctx, FakeIdp::kAccessToken, false, false).token(),
            FakeIdp::kAttestationToken);
  EXPECT_EQ(env.idp.Requests().back().url, "https://idp.test/idsnapshot?userinfo=");
}

TEST(IdpClientErrorsTest, ReloadClearsTheSnapshotPath) {
  IdpClientEnv env;
  IdpClient& client = env.Loaded();
  client.LoadOpenIDConfiguration(env.ctx, URL(env.idp.Origin()));
  EXPECT_THAT([&] { client.GetAttestation(env.ctx, FakeIdp::kAccessToken, false, false); },
              ThrowsInternalError<ClientException>(1, kIdpError,
                                                   "getSnapshotURL: snapshot URL is not set"));
}

TEST(IdpClientErrorsTest, OperationsOutOfOrder) {
  IdpClientEnv env;
  EXPECT_THAT([&] { env.client.SetIDPSnapshotPath(FakeIdp::kSnapshotPath); },
              ThrowsInternalError<ClientException>(1, kIdpError,
                                                   "SetIDPSnapshotPath: config field is not set"));
  EXPECT_THAT([&] { env.client.GetAttestation(env.ctx, FakeIdp::kAccessToken, true, true); },
              ThrowsInternalError<ClientException>(1, kIdpError,
                                                   "getSnapshotURL: config field is not set"));
  env.client.LoadOpenIDConfiguration(env.ctx, URL(env.idp.Origin()));
  EXPECT_THAT([&] { env.client.PutIdentitySnapshot(env.ctx, "", {}, true, true); },
              ThrowsInternalError<ClientException>(1, kIdpError,
                                                   "getSnapshotURL: snapshot URL is not set"));
  EXPECT_EQ(env.idp.Requests().size(), 2u);
}

TEST(IdpClientErrorsTest, EmptyAccessTokenIsRefusedBeforeSending) {
  IdpClientEnv env;
  IdpClient& client = env.Loaded();
  EXPECT_THAT([&] { client.PutIdentitySnapshot(env.ctx, "", {}, true, true); },
              ThrowsInternalError<ClientException>(
                  30002, 0, "putIdentitySnapshotBytes: IDP access token is empty"));
  EXPECT_THAT([&] { client.GetAttestation(env.ctx, "", true, true); },
              ThrowsInternalError<ClientException>(1, kIdpError,
                                                   "GetAttestation: IDP access token is empty"));
  EXPECT_EQ(env.idp.Requests().size(), 2u);
}

TEST(IdpClientErrorsTest, NothingIsSentWithoutDeviceKeyOrProxy) {
  IdpClientEnv env;
  env.SetProxy("");
  // The missing token is reported first.
  const auto no_key = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  EXPECT_THAT([&] { env.client.LoadOpenIDConfiguration(no_key, URL(env.idp.Origin())); },
              ThrowsInternalError<ClientException>(
                  1, kIdpError, "doPrivateCurlyRequest: cannot create device auth token"));
  EXPECT_THAT([&] { env.client.LoadOpenIDConfiguration(env.ctx, URL(env.idp.Origin())); },
              ThrowsInternalError<ClientException>(
                  1, kIdpError, "doPrivateCurlyRequest: proxy address is not set in IdpManager"));
  EXPECT_TRUE(env.host.web().HTTPRequests().empty());
}

TEST(IdpClientErrorsTest, NoTokenReachesALogLineOrAnError) {
  IdpClientEnv env;
  IdpClient& client = env.Loaded();
  client.PutIdentitySnapshot(env.ctx, FakeIdp::kAccessToken, env.Snapshot(), true, false);
  env.idp.FailRequests(FakeIdp::kSnapshotPath,
                       FakeHTTPAnswer::Status(201, FakeIdp::kAttestationToken));
  std::vector<std::string> texts;
  try {
    client.PutIdentitySnapshot(env.ctx, FakeIdp::kAccessToken, env.Snapshot(), true, false);
  } catch (const std::exception& e) {
    texts.push_back(e.what());
  }
  ASSERT_EQ(texts.size(), 1u);
  for (const auto& entry : env.user.logger.entries()) texts.push_back(entry.line);

  const std::string proxy_token =
      env.idp.Requests().back().proxy_headers.Get("proxy-authorization").substr(7);
  for (const std::string& text : texts) {
    EXPECT_THAT(text, Not(HasSubstr(FakeIdp::kAccessToken)));
    EXPECT_THAT(text, Not(HasSubstr(FakeIdp::kAttestationToken)));
    EXPECT_THAT(text, Not(HasSubstr(proxy_token)));
  }
}

}  // namespace
}  // namespace jexobase
