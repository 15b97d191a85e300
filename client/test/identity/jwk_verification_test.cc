/*
 * Signs JWTs with test keys, verifies them against JSON web key sets and checks either the claims
 * that come back or the text of the refusal. The fixture supplies passing claims, key sets and a
 * manual clock, and a test spoils one thing at a time: the signature, the key's members or the
 * claims. The same clock feeds the claims' times and the verification, so the time limits can be
 * tested to the second and, by advancing the clock, to the nanosecond. Signers are shared between
 * tests; a test that needs a foreign key of the same type makes its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "identity/json_web_key.h"
#include "identity/json_web_token.h"
#include "identity/jwk_verification_error.h"
#include "support/internal_error_matchers.h"
#include "support/manual_clock.h"
#include "support/test_jws_signer.h"
#include "util/json.h"
#include "zududur/cpp/crypto_exception.h"

namespace jexobase {
namespace {

using testing::ManualClock;
using testing::TestJwsSigner;
using testing_util::ThrowsInternalError;
using testpki::KeyType;

// In seconds, the unit of iat and exp; the leeway on either time is this long.
constexpr std::int64_t kDay = 86400;

// The first call builds all four signers and later calls reuse them, so a token signed in one call
// and a public key fetched in another belong together. P-521 leaves the switch by break, which
// gives the function a return on every path.
const TestJwsSigner& Signer(KeyType type) {
  static const TestJwsSigner rsa(KeyType::kRsa2048);
  static const TestJwsSigner p256(KeyType::kP256);
  static const TestJwsSigner p384(KeyType::kP384);
  static const TestJwsSigner p521(KeyType::kP521);
  switch (type) {
    case KeyType::kRsa2048:
      return rsa;
    case KeyType::kP256:
      return p256;
    case KeyType::kP384:
      return p384;
    case KeyType::kP521:
      break;
  }
  return p521;
}

// The refusals expected here share one exception type and one pair of numbers; just the message
// tells them apart.
auto ThrowsVerificationError(const std::string& message) {
  return ThrowsInternalError<JWKVerificationError>(2, 53, message);
}

class JWKVerificationTest : public ::testing::Test {
 protected:
  // Nanoseconds cut down to whole seconds. The boundary rows rely on the clock standing still
  // between this call and the verification.
  std::int64_t now() const { return clock_.UTCnow() / 1000000000; }

  // Claims that pass: issued a minute ago, valid for an hour.
  Json::Value Claims() const {
    Json::Value claims(Json::objectValue);
    claims["iss"] = "https://idp.test";
    claims["iat"] = Json::Int64(now() - 60);
    claims["exp"] = Json::Int64(now() + 3600);
    return claims;
  }

  static std::vector<JSONWebKey> Keys(const std::vector<Json::Value>& jwks) {
    return JSONWebKey::LoadJWKSetFromJSON(TestJwsSigner::KeySet(jwks));
  }

  // Takes the key by value, so the caller's JWK stays as it was and can be reused for the next
  // variant. Members already present are replaced.
  static Json::Value WithMembers(Json::Value jwk, const std::string& members) {
    json::update(jwk, json::parseStringAsObject(members));
    return jwk;
  }

  // Loads and verifies in one go. Tests that tamper with a loaded token call VerifyWithKeySet
  // themselves instead.
  Json::Value Verify(const std::vector<JSONWebKey>& keys, const std::string& token) {
    return JSONWebKey::VerifyWithKeySet(keys, JSONWebToken::LoadJWT(token), &clock_);
  }

  ManualClock clock_;
};

// An RSA key is not tied to a hash or a padding, so one key serves six algorithms. Each ES
// algorithm has its own curve, and ES512 goes with P-521, not with a 512-bit curve.
TEST_F(JWKVerificationTest, EachAlgorithmVerifiesWithAFittingKey) {
  const struct {
    const char* alg;
    KeyType key;
  } cases[] = {
      {"RS256", KeyType::kRsa2048}, {"RS384", KeyType::kRsa2048}, {"RS512", KeyType::kRsa2048},
      {"PS256", KeyType::kRsa2048}, {"PS384", KeyType::kRsa2048}, {"PS512", KeyType::kRsa2048},
      {"ES256", KeyType::kP256},    {"ES384", KeyType::kP384},    {"ES512", KeyType::kP521},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    const TestJwsSigner& signer = Signer(c.key);
    Json::Value claims = Claims();
    // Makes the claims differ from row to row, so the comparison shows that this token's own
    // payload came back.
    claims["sub"] = c.alg;
    const std::string token = signer.Sign(c.alg, claims);
    EXPECT_EQ(Verify(Keys({signer.PublicJwk()}), token), claims);
    // The key's own "alg" names the algorithm it serves.
    EXPECT_EQ(Verify(Keys({WithMembers(signer.PublicJwk(),
                                       std::string(R"({"use":"sig","alg":")") + c.alg + "\"}")}),
                     token),
              claims);
  }
}

TEST_F(JWKVerificationTest, ABadSignatureIsRefusedWithTheToolkitText) {
  const std::string text = Signer(KeyType::kRsa2048).Sign("PS256", Claims());
  for (const char* alg : {"RS256", "PS256", "ES256"}) {
    SCOPED_TRACE(alg);
    // Of the three names just ES256 starts with 'E'; the other two use the RSA key.
    const TestJwsSigner& signer = Signer(alg[0] == 'E' ? KeyType::kP256 : KeyType::kRsa2048);
    JSONWebToken token = JSONWebToken::LoadJWT(signer.Sign(alg, Claims()));
    // Flips one bit of the decoded signature. Its length stays right, so the refusal comes from
    // the signature check and not from the length check that the DER test below meets. Index 7
    // exists in both kinds: 256 bytes for RSA-2048, 64 for P-256.
    token.signature[7] = static_cast<char>(token.signature[7] ^ 0x10);
    EXPECT_THAT([&] { JSONWebKey::VerifyWithKeySet(Keys({signer.PublicJwk()}), token, &clock_); },
                ThrowsVerificationError(zududur::CryptoException::MessageFor(8)));
  }
  // A token signed under another key of the same type.
  const std::string other = TestJwsSigner(KeyType::kP256).Sign("ES256", Claims());
  // Neither key carries a kid, so the lone key in the set is still chosen and the mismatch shows
  // up in the signature itself.
  EXPECT_THAT([&] { Verify(Keys({Signer(KeyType::kP256).PublicJwk()}), other); },
              ThrowsVerificationError(zududur::CryptoException::MessageFor(8)));
  // PKCS#1 v1.5 and PSS are not interchangeable.
  JSONWebToken pss_as_rs = JSONWebToken::LoadJWT(text);
  // Changing the parsed algorithm leaves the signed text alone, with PS256 still in its header.
  // The key and the hash fit RS256, so the padding is what fails.
  pss_as_rs.alg = JSONWebKey::KeyAlgorithm::RS256;
  EXPECT_THAT(
      [&] {
        JSONWebKey::VerifyWithKeySet(Keys({Signer(KeyType::kRsa2048).PublicJwk()}), pss_as_rs,
                                     &clock_);
      },
      ThrowsVerificationError(zududur::CryptoException::MessageFor(8)));
}

TEST_F(JWKVerificationTest, ADerEncodedEcdsaSignatureIsALengthError) {
  const TestJwsSigner& signer = Signer(KeyType::kP256);
  JSONWebToken token = JSONWebToken::LoadJWT(signer.Sign("ES256", Claims()));
  // Signs the same input again in DER form. A raw ES256 signature is r and s at 32 bytes each, 64
  // in all, while DER wraps both integers in tags and lengths and so comes out at another size.
  const std::string der = signer.Signature(
      "ES256", std::string(token.signing_input.begin(), token.signing_input.end()), /*der=*/true);
  token.signature.assign(der.begin(), der.end());
  EXPECT_THAT([&] { JSONWebKey::VerifyWithKeySet(Keys({signer.PublicJwk()}), token, &clock_); },
              ThrowsVerificationError("Failed to verify JWT signature (error code: 49)"));
}

// Selection has to leave exactly one key. No candidate and more than one are both refused, each
// with its own message.
TEST_F(JWKVerificationTest, ChoosesTheOneKeyByUseAlgorithmAndKid) {
  const Json::Value rsa = Signer(KeyType::kRsa2048).PublicJwk();
  const TestJwsSigner other(KeyType::kRsa2048);
  const std::string rs256 = Signer(KeyType::kRsa2048).Sign("RS256", Claims());
  // SignTexts takes the header as text, which is how the kid gets into this token.
  const std::string with_kid =
      Signer(KeyType::kRsa2048)
          .SignTexts("RS256", R"({"alg":"RS256","kid":"a"})", json::to_string(Claims()));

  // A key without kid and alg serves a token that names a kid.
  EXPECT_NO_THROW(Verify(Keys({rsa}), with_kid));
  // Two keys that both fit, unless their kids tell them apart.
  EXPECT_THAT(
      [&] {
        Verify(Keys({rsa, other.PublicJwk()}), rs256);
      },
      ThrowsVerificationError("Failed to verify JWT signature: Could not disambiguate which of 2 "
                              "JSON web keys to use"));
  // The matching key stands second, so taking the first key of the right type would fail here.
  EXPECT_NO_THROW(Verify(
      Keys({WithMembers(other.PublicJwk(), R"({"kid":"b"})"), WithMembers(rsa, R"({"kid":"a"})")}),
      with_kid));
  // An encryption key, a key of another algorithm or of another kid is no
  // candidate.
  EXPECT_NO_THROW(Verify(Keys({WithMembers(other.PublicJwk(), R"({"use":"enc"})"), rsa}), rs256));
  // The PS256 key is an RSA key too, so its alg alone rules it out; were it kept, the set would be
  // ambiguous.
  EXPECT_NO_THROW(Verify(Keys({WithMembers(other.PublicJwk(), R"({"alg":"PS256"})"), rsa}), rs256));

  // The number in this message is the size of the set, not of some filtered part: 0, 1 and 2 in
  // the three checks below.
  const std::string none_of = "Failed to verify JWT signature: None of ";
  const std::string matched = " JSON web key(s) in set matched signing, algorithm, and public key";
  EXPECT_THAT([&] { Verify({}, rs256); }, ThrowsVerificationError(none_of + "0" + matched));
  EXPECT_THAT([&] { Verify(Keys({WithMembers(rsa, R"({"use":"enc"})")}), rs256); },
              ThrowsVerificationError(none_of + "1" + matched));
  EXPECT_THAT(
      [&] {
        // Both entries are the right RSA key. The first drops out because its kid is "b" and the
        // token asks for "a", the second because RS512 is not RS256.
        Verify(Keys({WithMembers(rsa, R"({"kid":"b"})"), WithMembers(rsa, R"({"alg":"RS512"})")}),
               with_kid);
      },
      ThrowsVerificationError(none_of + "2" + matched));
}

// A key without alg is chosen even when its type cannot serve the token, so these refusals come
// from the chosen key and do not read "None of".
TEST_F(JWKVerificationTest, AChosenKeyOfTheWrongFamilyOrCurveRefusesTheToken) {
  const std::string es256 = Signer(KeyType::kP256).Sign("ES256", Claims());
  EXPECT_THAT([&] { Verify(Keys({Signer(KeyType::kRsa2048).PublicJwk()}), es256); },
              ThrowsVerificationError("Invalid algorithm for RSA key"));
  EXPECT_THAT([&] { Verify(Keys({Signer(KeyType::kP384).PublicJwk()}), es256); },
              ThrowsVerificationError("JWT \"alg\" does not match curve type"));
  const std::string rs256 = Signer(KeyType::kRsa2048).Sign("RS256", Claims());
  EXPECT_THAT([&] { Verify(Keys({Signer(KeyType::kP256).PublicJwk()}), rs256); },
              ThrowsVerificationError("Invalid algorithm for EC key"));
}

// Calls the key directly, without the selection over a set, so the key's own checks on use and alg
// have to refuse the token.
TEST_F(JWKVerificationTest, VerifySignatureRefusesEncryptionKeysAndOtherAlgorithms) {
  const JSONWebToken token =
      JSONWebToken::LoadJWT(Signer(KeyType::kRsa2048).Sign("RS256", Claims()));
  const Json::Value rsa = Signer(KeyType::kRsa2048).PublicJwk();
  EXPECT_FALSE(Keys({WithMembers(rsa, R"({"use":"enc"})")})[0].canVerifySignature(token));
  EXPECT_THAT(
      [&] { Keys({WithMembers(rsa, R"({"use":"enc"})")})[0].VerifySignature(token, &clock_); },
      ThrowsVerificationError("JWK does not support signing"));
  EXPECT_THAT(
      [&] { Keys({WithMembers(rsa, R"({"alg":"RS384"})")})[0].VerifySignature(token, &clock_); },
      ThrowsVerificationError("JWT \"alg\" has to match JWK \"alg\""));
  // The key fits the token here, which leaves the null clock as the reason for the refusal.
  EXPECT_THAT([&] { Keys({rsa})[0].VerifySignature(token, nullptr); },
              ThrowsVerificationError("Missing clock in verifyPayload"));
}

// The two limits differ at the edge. A token is expired as soon as the clock reaches exp plus a
// day, so now - kDay fails and now - kDay + 1 passes; an iat exactly a day ahead still passes and
// one second more does not.
TEST_F(JWKVerificationTest, ChecksIssueAndExpiryTimesWithADayOfLeeway) {
  const std::string issued_at = "invalid attestation issued-at time";
  const std::string expiration = "invalid attestation expiration time";
  const std::string expired = "attestation is expired";
  const std::string future = "attestation issued in the future (after current clock time)";
  // The largest exp whose nanoseconds plus a day still fit int64.
  const std::int64_t last_exp = (INT64_MAX - kDay * 1000000000) / 1000000000;
  // With these limits last_exp is 9223285636; one second more, plus a day, gives 9223372037
  // seconds, beyond the 9223372036.85 that int64 nanoseconds can hold. The bound applies in both
  // directions: iat 9223372036 fits by itself but not with a day added, and is refused as invalid
  // rather than as future. In the row where both times are strings, iat is the one reported, so it
  // is checked first.
  const struct {
    std::string claims;  // members replacing those of Claims(); null removes
    std::string error;   // empty: verifies
  } cases[] = {
      {R"({"exp":)" + std::to_string(now() - 1000) + "}", ""},
      {R"({"exp":)" + std::to_string(now() - kDay + 1) + "}", ""},
      {R"({"exp":)" + std::to_string(now() - kDay) + "}", expired},
      {R"({"iat":)" + std::to_string(now() + kDay) + "}", ""},
      {R"({"iat":)" + std::to_string(now() + kDay + 1) + "}", future},
      {R"({"iat":null})", issued_at},
      {R"({"iat":")" + std::to_string(now()) + R"(","exp":"x"})", issued_at},
      {R"({"iat":1.5})", issued_at},
      {R"({"iat":1e300})", issued_at},
      {R"({"exp":null})", expiration},
      {R"({"exp":[1]})", expiration},
      {R"({"exp":)" + std::to_string(now() + 0.5) + "}", expiration},
      // Accepted integral reals.
      {R"({"exp":)" + std::to_string(now() + 100) + ".0}", ""},
      // Times whose nanoseconds, a day either way, leave int64.
      {R"({"exp":)" + std::to_string(last_exp) + "}", ""},
      {R"({"exp":)" + std::to_string(last_exp + 1) + "}", expiration},
      {R"({"exp":-9223372036})", expiration},
      {R"({"iat":9223372036})", issued_at},
      {R"({"iat":-9223285637})", issued_at},
      {R"({"iat":-9223285636})", ""},
      {R"({"iss":null})", ""},
  };
  const TestJwsSigner& signer = Signer(KeyType::kP256);
  const std::vector<JSONWebKey> keys = Keys({signer.PublicJwk()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims);
    Json::Value claims = Claims();
    // Parsing the row's text keeps the JSON types apart: 1.5, "x" and 100.0 reach the token as
    // written.
    const Json::Value changes = json::parseStringAsObject(c.claims);
    for (const std::string& name : changes.getMemberNames()) {
      // Null removes a time claim, but iss is really set to null: the last row shows that a null
      // issuer verifies, while a missing one is refused by the next test.
      if (changes[name].isNull() && name != "iss") {
        claims.removeMember(name);
      } else {
        claims[name] = changes[name];
      }
    }
    const std::string token = signer.Sign("ES256", claims);
    if (c.error.empty()) {
      EXPECT_EQ(Verify(keys, token), claims);
    } else {
      EXPECT_THAT([&] { Verify(keys, token); }, ThrowsVerificationError(c.error));
    }
  }
}

TEST_F(JWKVerificationTest, RequiresAnIssuerAfterTheTimes) {
  Json::Value claims = Claims();
  claims.removeMember("iss");
  const TestJwsSigner& signer = Signer(KeyType::kP256);
  EXPECT_THAT([&] { Verify(Keys({signer.PublicJwk()}), signer.Sign("ES256", claims)); },
              ThrowsVerificationError("no issuer base url provided"));
  // Two days back is past the one day of leeway. The issuer is still missing, so getting the
  // expiry message proves that the times are checked first.
  claims["exp"] = Json::Int64(now() - 2 * kDay);
  EXPECT_THAT([&] { Verify(Keys({signer.PublicJwk()}), signer.Sign("ES256", claims)); },
              ThrowsVerificationError("attestation is expired"));
}

TEST_F(JWKVerificationTest, TheClockDecidesAtTheBoundaries) {
  const TestJwsSigner& signer = Signer(KeyType::kP256);
  const std::vector<JSONWebKey> keys = Keys({signer.PublicJwk()});
  Json::Value claims = Claims();
  // Cutting to seconds loses nothing only if the clock starts on a whole second; with a fraction
  // left over, the first check below would already find the token expired.
  claims["exp"] = Json::Int64(now());
  const std::string token = signer.Sign("ES256", claims);
  // The same signed token is used on both sides of the limit: one nanosecond short of exp plus a
  // day it verifies, and at that instant it is expired.
  clock_.Advance(std::chrono::seconds(kDay) - std::chrono::nanoseconds(1));
  EXPECT_NO_THROW(Verify(keys, token));
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_THAT([&] { Verify(keys, token); }, ThrowsVerificationError("attestation is expired"));
}

}  // namespace
}  // namespace jexobase
