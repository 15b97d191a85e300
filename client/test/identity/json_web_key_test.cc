#include "identity/json_web_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "core/base64_decode_exception.h"
#include "core/client_exception.h"
#include "core/json_get_value_exception.h"
#include "core/json_parse_exception.h"
#include "identity/jwk_loading_error.h"
#include "identity/jwk_verification_error.h"
#include "support/internal_error_matchers.h"
#include "support/test_jws_signer.h"
#include "util/json.h"

namespace jexobase {
namespace {

using ::testing::StartsWith;
using testing::TestJwsSigner;
using testing_util::ThrowsInternalError;
using testpki::KeyType;
using Curve = JSONWebKey::PublicKeyEC::Curve;

const TestJwsSigner& RsaSigner() {
  static const TestJwsSigner signer(KeyType::kRsa2048);
  return signer;
}

const TestJwsSigner& P256Signer() {
  static const TestJwsSigner signer(KeyType::kP256);
  return signer;
}

// The signer's key with the given members replaced (a null value removes
// the member).
std::string Jwk(const TestJwsSigner& signer, const Json::Value& changes = Json::objectValue) {
  Json::Value jwk = signer.PublicJwk();
  for (const std::string& name : changes.getMemberNames()) {
    if (changes[name].isNull()) {
      jwk.removeMember(name);
    } else {
      jwk[name] = changes[name];
    }
  }
  return json::to_string(jwk);
}

Json::Value Changes(const std::string& json) { return json::parseStringAsObject(json); }

// One coordinate of the P-256 key re-encoded after a change to its bytes.
std::string ChangedCoordinate(const char* name, std::string (*change)(std::string)) {
  return base64::encode_url(
      change(base64::decode_url_strict(P256Signer().PublicJwk()[name].asString(), true)));
}

TEST(JSONWebKeyLoadTest, ReadsRsaAndEcKeysOfASet) {
  Json::Value rsa = RsaSigner().PublicJwk();
  rsa["kid"] = "r";
  rsa["use"] = "sig";
  rsa["alg"] = "PS384";
  Json::Value ec = TestJwsSigner(KeyType::kP521).PublicJwk();
  ec["use"] = "enc";
  ec["x5c"] = json::makeArray({"ignored"});
  const std::vector<JSONWebKey> keys =
      JSONWebKey::LoadJWKSetFromJSON(TestJwsSigner::KeySet({rsa, ec}));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].kid, "r");
  EXPECT_EQ(keys[0].kty, JSONWebKey::KeyType::RSA);
  EXPECT_EQ(keys[0].use, JSONWebKey::KeyUse::SIG);
  EXPECT_EQ(keys[0].alg, JSONWebKey::KeyAlgorithm::PS384);
  EXPECT_TRUE(keys[0].rsa_key && !keys[0].ec_key && !keys[0].crv);
  EXPECT_EQ(keys[1].kid, "");
  EXPECT_EQ(keys[1].kty, JSONWebKey::KeyType::EC);
  EXPECT_EQ(keys[1].use, JSONWebKey::KeyUse::ENC);
  EXPECT_EQ(keys[1].alg, JSONWebKey::KeyAlgorithm::NONE);
  EXPECT_EQ(keys[1].crv, Curve::P521);
  EXPECT_TRUE(keys[1].ec_key && !keys[1].rsa_key);

  EXPECT_TRUE(JSONWebKey::LoadJWKSetFromJSON(R"({"keys":[]})").empty());
  EXPECT_EQ(JSONWebKey::LoadJWKFromJSON(Jwk(P256Signer())).crv, Curve::P256);
}

TEST(JSONWebKeyLoadTest, MapsCurveNamesAndDigests) {
  EXPECT_EQ(JSONWebKey::getCurveFromString("P-384"), Curve::P384);
  EXPECT_EQ(JSONWebKey::getCurveFromString("p-256"), std::nullopt);
  EXPECT_EQ(JSONWebKey::getDigestForCurve(Curve::P521), JSONWebKey::Digest::SHA512);
  EXPECT_EQ(JSONWebKey::getRSADigestFromAlg(JSONWebKey::KeyAlgorithm::RS384),
            JSONWebKey::Digest::SHA384);
  EXPECT_EQ(JSONWebKey::getRSADigestFromAlg(JSONWebKey::KeyAlgorithm::PS256),
            JSONWebKey::Digest::PSS_SHA256);
  EXPECT_EQ(JSONWebKey::getECDigestFromAlg(JSONWebKey::KeyAlgorithm::ES384),
            JSONWebKey::Digest::SHA384);
  EXPECT_THAT([] { JSONWebKey::getRSADigestFromAlg(JSONWebKey::KeyAlgorithm::ES256); },
              ThrowsInternalError<JWKVerificationError>(2, 53, "Invalid algorithm for RSA key"));
  EXPECT_THAT([] { JSONWebKey::getECDigestFromAlg(JSONWebKey::KeyAlgorithm::NONE); },
              ThrowsInternalError<JWKVerificationError>(2, 53, "Invalid algorithm for EC key"));
}

TEST(JSONWebKeyLoadTest, RefusesKeysWithTheLoadingError) {
  const auto drop_first = [](std::string bytes) { return bytes.substr(1); };
  const auto off_curve = [](std::string bytes) {
    bytes.back() = static_cast<char>(bytes.back() ^ 1);
    return bytes;
  };
  const struct {
    std::string jwk;
    std::string message;
  } cases[] = {
      {Jwk(RsaSigner(), Changes(R"({"use":"sign"})")), "unknown or unsupported \"use\" value"},
      {Jwk(RsaSigner(), Changes(R"({"alg":"HS256"})")),
       "invalid or unsupported message digest algorithm in \"alg\""},
      {Jwk(RsaSigner(), Changes(R"({"alg":"none"})")),
       "invalid or unsupported message digest algorithm in \"alg\""},
      {Jwk(RsaSigner(), Changes(R"({"kty":"rsa"})")), "unknown or unsupported key type in \"kty\""},
      {Jwk(RsaSigner(), Changes(R"({"kty":"OKP"})")), "unknown or unsupported key type in \"kty\""},
      {Jwk(P256Signer(), Changes(R"({"crv":"P-192"})")), "unsupported curve name in \"crv\" field"},
      {Jwk(TestJwsSigner(KeyType::kP384), Changes(R"({"alg":"ES256"})")),
       "invalid algorithm for selected curve"},
      {Jwk(P256Signer(), Changes(R"({"alg":"ES512"})")), "invalid algorithm for selected curve"},
      {Jwk(P256Signer(),
           Json::Value(json::makeObject({{"x", ChangedCoordinate("x", drop_first)}}))),
       "Failed to load JWK (error code: 49)"},
      {Jwk(P256Signer(), Json::Value(json::makeObject({{"y", ChangedCoordinate("y", off_curve)}}))),
       "Failed to load JWK (error code: 50)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jwk);
    EXPECT_THAT([&] { JSONWebKey::LoadJWKFromJSON(c.jwk); },
                ThrowsInternalError<JWKLoadingError>(2, 54, c.message));
  }
  EXPECT_THAT([] { JSONWebKey::LoadJWKFromJSON(Jwk(P256Signer(), Changes(R"({"alg":"RS256"})"))); },
              ThrowsInternalError<JWKVerificationError>(2, 53, "Invalid algorithm for EC key"));
}

TEST(JSONWebKeyLoadTest, PassesTheJsonAndBase64ErrorsOfMembersThrough) {
  const struct {
    std::string jwk;
    std::string detail;
  } cases[] = {
      {Jwk(RsaSigner(), Changes(R"({"kty":null})")), "\"kty\" field is required"},
      {Jwk(RsaSigner(), Changes(R"({"kid":""})")), "\"kid\" field must not be an empty string"},
      {Jwk(RsaSigner(), Changes(R"({"use":""})")), "\"use\" field must not be an empty string"},
      {Jwk(RsaSigner(), Changes(R"({"n":""})")), "\"n\" field must not be an empty string"},
      {Jwk(RsaSigner(), Changes(R"({"e":65537})")), "expected \"e\" to be a string, got int"},
      {Jwk(P256Signer(), Changes(R"({"y":null})")), "\"y\" field is required"},
      {Jwk(P256Signer(), Changes(R"({"crv":null})")), "\"crv\" field is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jwk);
    EXPECT_THAT([&] { JSONWebKey::LoadJWKFromJSON(c.jwk); },
                ThrowsInternalError<JSONGetValueException>(2, 6, "JSON error: " + c.detail));
  }
  EXPECT_THAT(
      [] { JSONWebKey::LoadJWKFromJSON(Jwk(RsaSigner(), Changes(R"({"n":"AQ+B"})"))); },
      ThrowsInternalError<Base64DecodeException>(1, 4, StartsWith("base 64 decode error: ")));
}

TEST(JSONWebKeyLoadTest, RefusesSetsAndTextsThatAreNoKeys) {
  const auto loader_error = [](const std::string& message) {
    return ThrowsInternalError<ClientException>(1, 114, message);
  };
  EXPECT_THAT([] { JSONWebKey::LoadJWKSetFromJSON("{\"keys\":[],\"x\":\"\x80\"}"); },
              loader_error("LoadJWKSetFromJSON: invalid JSON web key: not utf8"));
  EXPECT_THAT([] { JSONWebKey::LoadJWKFromJSON("{\"kty\":\"\xff\"}"); },
              loader_error("LoadJWKFromJSON: invalid JSON web key: not utf8"));
  for (const char* set : {"{}", R"({"keys":{}})", R"({"keys":null})"}) {
    EXPECT_THAT(
        [&] { JSONWebKey::LoadJWKSetFromJSON(set); },
        loader_error("LoadJWKSetFromJSON: can't extract JSON web keys: 'keys' field was not array"))
        << set;
  }
  EXPECT_THAT([] { JSONWebKey::LoadJWKSetFromJSON("[]"); },
              ThrowsInternalError<JSONParseException>(
                  1, 5, "JSON parse error: input json is not an object"));
  EXPECT_THAT([] { JSONWebKey::LoadJWKFromJSON("{\"kty\":"); },
              ThrowsInternalError<JSONParseException>(1, 5, StartsWith("JSON parse error: ")));
  // One element that is no key fails the whole set.
  const std::string set = "{\"keys\":[" + Jwk(RsaSigner()) + ",7]}";
  EXPECT_THAT([&] { JSONWebKey::LoadJWKSetFromJSON(set); },
              ThrowsInternalError<JWKLoadingError>(2, 54, "expected JWK to be an object, got int"));
}

}  // namespace
}  // namespace jexobase
