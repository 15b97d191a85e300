#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/client_exception.h"
#include "identity/idp_client.h"
#include "identity/idp_client_env.h"
#include "identity/jwk_verification_error.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "support/internal_error_matchers.h"
#include "support/test_jws_signer.h"
#include "util/json.h"

namespace jexobase {
namespace {

using testing::IdpClientEnv;
using ::testing::StartsWith;
using testing::TestJwsSigner;
using testing_util::ThrowsInternalError;

constexpr std::int64_t kNow = 1700000000;
const std::string kTypError =
    "VerifyAttestation: Unexpected \"typ\" field in JWT header. Type must be: \"idsnapshot+jwt\"";

class IdpClientVerifyTest : public ::testing::Test {
 protected:
  IdpClientVerifyTest() {
    env.user.clock.Set(kNow * 1000000000);
    env.idp.SetKeySet(TestJwsSigner::KeySet({signer.PublicJwk()}));
    env.Loaded();
  }

  // A token of the provider's key with the given header members besides
  // "alg" and "kid".
  std::string token(const TestJwsSigner& by, const Json::Value& extra_header) const {
    Json::Value header = extra_header;
    header["alg"] = "RS256";
    header["kid"] = by.kid();
    return by.SignTexts("RS256", json::to_string(header), json::to_string(claims));
  }

  static raradiver::v1::IDPAttestation attestation(const std::string& token) {
    raradiver::v1::IDPAttestation attestation;
    attestation.set_token(token);
    return attestation;
  }

  static Json::Value typ(const char* value) {
    Json::Value header(Json::objectValue);
    header["typ"] = value;
    return header;
  }

  IdpClientEnv env;
  TestJwsSigner signer{testpki::KeyType::kRsa2048, "key-1"};
  Json::Value claims = json::makeObject({{"iss", "https://idp.test"},
                                         {"iat", Json::Int64(kNow - 60)},
                                         {"exp", Json::Int64(kNow + 3600)},
                                         {"identity_snapshot", "0a22"}});
};

TEST_F(IdpClientVerifyTest, AttestationOfTheProviderVerifies) {
  const Json::Value payload =
      env.client.VerifyAttestation(env.ctx, attestation(token(signer, typ("idsnapshot+jwt"))));
  EXPECT_EQ(payload, claims);
}

TEST_F(IdpClientVerifyTest, AttestationTypeIsCheckedBeforeAnyKey) {
  // Signed by a key the provider never published: the type decides first.
  const TestJwsSigner stranger(testpki::KeyType::kRsa2048, "key-9");
  for (const Json::Value& header :
       {typ("JWT"), typ("IDSNAPSHOT+JWT"), Json::Value(Json::objectValue)}) {
    EXPECT_THAT(
        [&] { env.client.VerifyAttestation(env.ctx, attestation(token(stranger, header))); },
        ThrowsInternalError<ClientException>(1, 116, kTypError))
        << json::to_string(header);
  }
}

TEST_F(IdpClientVerifyTest, IDTokenNeedsNoType) {
  EXPECT_EQ(env.client.VerifyIDToken(env.ctx, token(signer, typ("JWT"))), claims);
  EXPECT_EQ(env.client.VerifyIDToken(env.ctx, token(signer, Json::Value(Json::objectValue))),
            claims);
}

TEST_F(IdpClientVerifyTest, TokensOfOtherKeysAreRefused) {
  const TestJwsSigner same_kid(testpki::KeyType::kRsa2048, "key-1");
  const TestJwsSigner other_kid(testpki::KeyType::kRsa2048, "key-2");
  EXPECT_THAT(
      [&] {
        env.client.VerifyAttestation(env.ctx, attestation(token(same_kid, typ("idsnapshot+jwt"))));
      },
      ThrowsInternalError<JWKVerificationError>(2, 53,
                                                StartsWith("Signature verification failed.")));
  EXPECT_THAT([&] { env.client.VerifyIDToken(env.ctx, token(other_kid, typ("JWT"))); },
              ThrowsInternalError<JWKVerificationError>(
                  2, 53, StartsWith("Failed to verify JWT signature: None of 1 ")));
}

TEST_F(IdpClientVerifyTest, TimesAreCheckedOnTheUsersClock) {
  env.user.clock.Set((kNow + 3600 + 86400) * 1000000000);
  EXPECT_THAT([&] { env.client.VerifyIDToken(env.ctx, token(signer, typ("JWT"))); },
              ThrowsInternalError<JWKVerificationError>(2, 53, "attestation is expired"));
}

}  // namespace
}  // namespace jexobase
