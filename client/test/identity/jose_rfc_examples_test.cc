// The JOSE examples of RFC 7515, RFC 7517 and RFC 7519 run through the token
// and key classes. The header of RFC 7515 A.1 is the RFC's printed octet
// sequence; the keys, signatures and other tokens are made here in the shape
// of each example, with fresh keys, as no complete copy of the appendices
// was at hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "core/json_parse_exception.h"
#include "identity/json_web_key.h"
#include "identity/json_web_token.h"
#include "identity/jwk_loading_error.h"
#include "identity/jwk_verification_error.h"
#include "identity/jwt_loading_error.h"
#include "support/internal_error_matchers.h"
#include "support/manual_clock.h"
#include "support/test_jws_signer.h"
#include "util/json.h"
#include "zududur/cpp/crypto_exception.h"

namespace jexobase {
namespace {

using testing::ManualClock;
using ::testing::StartsWith;
using testing::TestJwsSigner;
using testing_util::ThrowsInternalError;
using testpki::KeyType;

// RFC 7515 A.1.1: UTF8(JWS Protected Header), with its CRLF and space.
const std::string kHs256Header({123, 34, 116, 121, 112, 34, 58, 34, 74, 87, 84, 34, 44, 13, 10,
                                32,  34, 97,  108, 103, 34, 58, 34, 72, 83, 50, 53, 54, 34, 125});
// The claims of the RFC 7515 A.1 to A.3 examples, laid out as printed there
// (CRLF line breaks, one leading space), which carry no "iat".
const std::string kJoeClaims =
    "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}";

std::string Compact(const std::string& header, const std::string& payload,
                    const std::string& signature) {
  return base64::encode_url(header) + "." + base64::encode_url(payload) + "." +
         base64::encode_url(signature);
}

TEST(JoseRfcExamplesTest, Rfc7515A1AndRfc7519Section31Hs256IsRefused) {
  // The start of the encoded header as the RFC prints it.
  ASSERT_THAT(base64::encode_url(kHs256Header), StartsWith("eyJ0eXAiOiJKV1QiL"));
  EXPECT_THAT(
      [] { JSONWebToken::LoadJWT(Compact(kHs256Header, kJoeClaims, std::string(32, 'm'))); },
      ThrowsInternalError<JWTLoadingError>(2, 59, "Unknown JWT algorithm: HS256"));
}

TEST(JoseRfcExamplesTest, Rfc7515A5AndRfc7519Section61UnsecuredTokensAreRefused) {
  // An unsecured JWS ends in "." (empty signature).
  EXPECT_THAT([] { JSONWebToken::LoadJWT(Compact(R"({"alg":"none"})", kJoeClaims, "")); },
              ThrowsInternalError<JWTLoadingError>(2, 59, "Unknown JWT algorithm: none"));
}

TEST(JoseRfcExamplesTest, Rfc7519A1AnEncryptedTokenHasFiveParts) {
  const std::string jwe = base64::encode_url(R"({"alg":"RSA1_5","enc":"A128CBC-HS256"})") +
                          ".a2V5.aXY.Y2lwaGVydGV4dA.dGFn";
  EXPECT_THAT([&] { JSONWebToken::LoadJWT(jwe); },
              ThrowsInternalError<JWTLoadingError>(
                  2, 59, "invalid token format: does not consist of 3 parts"));
}

TEST(JoseRfcExamplesTest, Rfc7515A2AndA3VerifyTheSignatureThenLackAnIssueTime) {
  ManualClock clock;
  const struct {
    const char* alg;
    KeyType key;
  } cases[] = {{"RS256", KeyType::kRsa2048}, {"ES256", KeyType::kP256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    const TestJwsSigner signer(c.key);
    const std::vector<JSONWebKey> keys =
        JSONWebKey::LoadJWKSetFromJSON(TestJwsSigner::KeySet({signer.PublicJwk()}));
    const std::string header = std::string(R"({"alg":")") + c.alg + "\"}";
    JSONWebToken token = JSONWebToken::LoadJWT(signer.SignTexts(c.alg, header, kJoeClaims));
    EXPECT_THAT(
        [&] { JSONWebKey::VerifyWithKeySet(keys, token, &clock); },
        ThrowsInternalError<JWKVerificationError>(2, 53, "invalid attestation issued-at time"));
    token.signature[0] = static_cast<char>(token.signature[0] ^ 1);
    EXPECT_THAT(
        [&] { JSONWebKey::VerifyWithKeySet(keys, token, &clock); },
        ThrowsInternalError<JWKVerificationError>(2, 53, zududur::CryptoException::MessageFor(8)));
  }
}

TEST(JoseRfcExamplesTest, Rfc7515A4APayloadThatIsNoJsonFailsLoading) {
  const TestJwsSigner signer(KeyType::kP521);
  EXPECT_THAT(
      [&] { JSONWebToken::LoadJWT(signer.SignTexts("ES512", R"({"alg":"ES512"})", "Payload")); },
      ThrowsInternalError<JSONParseException>(1, 5, StartsWith("JSON parse error: ")));
}

// RFC 7517 A.1: an EC encryption key with kid "1" and an RS256 key with kid
// "2011-04-29".
std::string PublicKeySet(const TestJwsSigner& ec, const TestJwsSigner& rsa) {
  Json::Value ec_jwk = ec.PublicJwk();
  ec_jwk["use"] = "enc";
  Json::Value rsa_jwk = rsa.PublicJwk();
  rsa_jwk["alg"] = "RS256";
  return TestJwsSigner::KeySet({ec_jwk, rsa_jwk});
}

TEST(JoseRfcExamplesTest, Rfc7517A1LoadsTwoKeysAndServesOnlyTheRsaKey) {
  const TestJwsSigner ec(KeyType::kP256, "1");
  const TestJwsSigner rsa(KeyType::kRsa2048, "2011-04-29");
  const std::vector<JSONWebKey> keys = JSONWebKey::LoadJWKSetFromJSON(PublicKeySet(ec, rsa));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].kid, "1");
  EXPECT_EQ(keys[1].kid, "2011-04-29");

  ManualClock clock;
  Json::Value claims(Json::objectValue);
  claims["iss"] = "joe";
  claims["iat"] = Json::Int64(clock.UTCnow() / 1000000000);
  claims["exp"] = Json::Int64(clock.UTCnow() / 1000000000 + 3600);
  EXPECT_EQ(
      JSONWebKey::VerifyWithKeySet(keys, JSONWebToken::LoadJWT(rsa.Sign("RS256", claims)), &clock),
      claims);
  EXPECT_THAT(
      [&] {
        JSONWebKey::VerifyWithKeySet(keys, JSONWebToken::LoadJWT(ec.Sign("ES256", claims)), &clock);
      },
      ThrowsInternalError<JWKVerificationError>(
          2, 53, StartsWith("Failed to verify JWT signature: None of 2 JSON web key(s)")));
}

TEST(JoseRfcExamplesTest, Rfc7517A3SymmetricKeysAreRefused) {
  const std::string hmac_key = R"({"keys":[{"kty":"oct","k":"c2VjcmV0","kid":"HMAC key"}]})";
  EXPECT_THAT(
      [&] { JSONWebKey::LoadJWKSetFromJSON(hmac_key); },
      ThrowsInternalError<JWKLoadingError>(2, 54, "unknown or unsupported key type in \"kty\""));
  // A symmetric key that names a key-wrapping algorithm fails on that
  // algorithm first, as "alg" is read before "kty".
  const std::string wrapping_key = R"({"keys":[{"kty":"oct","alg":"A128KW","k":"c2VjcmV0"}]})";
  EXPECT_THAT([&] { JSONWebKey::LoadJWKSetFromJSON(wrapping_key); },
              ThrowsInternalError<JWKLoadingError>(
                  2, 54, "invalid or unsupported message digest algorithm in \"alg\""));
}

TEST(JoseRfcExamplesTest, Rfc7517BAKeyWithACertificateChainLoads) {
  Json::Value jwk = TestJwsSigner(KeyType::kRsa2048, "1b94c").PublicJwk();
  jwk["use"] = "sig";
  jwk["x5c"] = json::makeArray({base64::encode_standard(std::string(64, '\x30'))});
  const JSONWebKey key = JSONWebKey::LoadJWKFromJSON(json::to_string(jwk));
  EXPECT_EQ(key.kid, "1b94c");
  EXPECT_EQ(key.use, JSONWebKey::KeyUse::SIG);
  EXPECT_TRUE(key.rsa_key);
}

}  // namespace
}  // namespace jexobase
