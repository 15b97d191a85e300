#include "identity/json_web_token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/base64_decode_exception.h"
#include "core/json_get_value_exception.h"
#include "core/json_parse_exception.h"
#include "identity/jwt_loading_error.h"
#include "support/internal_error_matchers.h"

namespace jexobase {
namespace {

using ::testing::StartsWith;
using testing_util::ThrowsInternalError;
using KeyAlgorithm = JSONWebKey::KeyAlgorithm;

std::string Compact(const std::string& header, const std::string& payload,
                    const std::string& signature = "sig") {
  return base64::encode_url(header) + "." + base64::encode_url(payload) + "." +
         base64::encode_url(signature);
}

std::string WithHeader(const std::string& header) { return Compact(header, "{}"); }

TEST(JSONWebTokenTest, KeepsHeaderFieldsSigningInputSignatureAndPayload) {
  const std::string header = R"({"alg":"ES256","typ":"idsnapshot+jwt","kid":"k1","x5u":"ignored"})";
  const std::string text = Compact(header, R"({"iss":"https://idp.test","n":[1]})", "\x01\x02");
  const JSONWebToken token = JSONWebToken::LoadJWT(text);
  EXPECT_EQ(token.alg, KeyAlgorithm::ES256);
  EXPECT_EQ(token.typ, "idsnapshot+jwt");
  EXPECT_EQ(token.kid, "k1");
  EXPECT_EQ(token.signature, "\x01\x02");
  EXPECT_EQ(std::string_view(token.signing_input), text.substr(0, text.rfind('.')));
  EXPECT_EQ(token.payload["iss"].asString(), "https://idp.test");
  EXPECT_EQ(token.payload["n"][0].asInt(), 1);
}

TEST(JSONWebTokenTest, AHeaderWithOnlyAlgLoadsWithEmptyTypAndKid) {
  const JSONWebToken token = JSONWebToken::LoadJWT(WithHeader(R"({"alg":"ES256"})"));
  EXPECT_EQ(token.typ, "");
  EXPECT_EQ(token.kid, "");
}

TEST(JSONWebTokenTest, AnEmptyThirdPieceGivesAnEmptySignature) {
  const std::string text = Compact(R"({"alg":"RS256"})", "{}", "");
  ASSERT_EQ(text.back(), '.');
  EXPECT_EQ(JSONWebToken::LoadJWT(text).signature, "");
}

TEST(JSONWebTokenTest, ReadsTheNineAlgorithmNames) {
  const char* names[] = {"RS256", "RS384", "RS512", "PS256", "PS384",
                         "PS512", "ES256", "ES384", "ES512"};
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(names[i]);
    const std::string header = std::string(R"({"alg":")") + names[i] + "\"}";
    EXPECT_EQ(JSONWebToken::LoadJWT(WithHeader(header)).alg, static_cast<KeyAlgorithm>(i + 1));
    EXPECT_EQ(JSONWebKey::GetAlgFromString(names[i]), static_cast<KeyAlgorithm>(i + 1));
  }
  for (const char* other : {"", "none", "HS256", "rs256", "RS256 ", "EdDSA"}) {
    EXPECT_EQ(JSONWebKey::GetAlgFromString(other), std::nullopt) << other;
  }
}

TEST(JSONWebTokenTest, AcceptsCorrectPaddingAndRefusesPaddingOffAMultipleOfFour) {
  // {"alg":"RS256"} is 15 bytes: 20 characters, padded to 20 with one "=".
  const std::string header = base64::encode_url(R"({"alg":"RS256"})");
  ASSERT_EQ(header.size() % 4, 0u);
  const std::string payload = base64::encode_url("{}");  // 3 characters
  EXPECT_EQ(JSONWebToken::LoadJWT(header + "." + payload + "=.").alg, KeyAlgorithm::RS256);
  EXPECT_THAT(
      [&] { JSONWebToken::LoadJWT(header + "." + payload + "==."); },
      ThrowsInternalError<Base64DecodeException>(1, 4, StartsWith("base 64 decode error: ")));
}

TEST(JSONWebTokenTest, RefusesFormAndHeaderWithTheLoadingError) {
  const std::string three_parts = "invalid token format: does not consist of 3 parts";
  const std::string non_utf8 = "invalid token format: non-utf8 decoded";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", three_parts},
      {"abc", three_parts},
      {"e30.e30", three_parts},
      {"e30.e30.e30.e30", three_parts},
      {"e30..e30.", three_parts},
      {Compact("\xff", "{}"), non_utf8},
      {Compact(R"({"alg":"RS256"})", "{\"a\":\"\xc0\xaf\"}"), non_utf8},
      {WithHeader(R"({"alg":"none"})"), "Unknown JWT algorithm: none"},
      {WithHeader(R"({"alg":"HS256"})"), "Unknown JWT algorithm: HS256"},
      {WithHeader(R"({"alg":"es256"})"), "Unknown JWT algorithm: es256"},
      {WithHeader(R"({"alg":"ES256","crit":[]})"), "crit cannot be present but empty"},
      {WithHeader(R"({"alg":"ES256","exp":1,"crit":["exp"]})"),
       "Unsupported header name in crit: exp"},
      {WithHeader(R"({"alg":"ES256","crit":[7]})"), "Unsupported header name in crit: 7"},
      {WithHeader(R"({"alg":"ES256","crit":["kid"]})"),
       "Header name in crit but not in token: kid"},
      {WithHeader(R"({"alg":"ES256","kid":"k","crit":["kid","alg","kid"]})"),
       "Duplicate header name in crit: kid"},
      // The header is examined before the payload is decoded.
      {Compact(R"({"alg":"none"})", "not json"), "Unknown JWT algorithm: none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT([&] { JSONWebToken::LoadJWT(c.text); },
                ThrowsInternalError<JWTLoadingError>(2, 59, c.message));
  }
}

TEST(JSONWebTokenTest, ACritListOfPresentDistinctNamesLoads) {
  const JSONWebToken token = JSONWebToken::LoadJWT(
      WithHeader(R"({"alg":"PS256","typ":"JWT","kid":"k","crit":["kid","typ","alg"]})"));
  EXPECT_EQ(token.alg, KeyAlgorithm::PS256);
}

TEST(JSONWebTokenTest, RefusesHeaderMembersOfTheWrongKindWithTheJsonError) {
  const struct {
    std::string header;
    std::string detail;
  } cases[] = {
      {"{}", "\"alg\" field is required"},
      {R"({"alg":""})", "\"alg\" field must not be an empty string"},
      {R"({"alg":true})", "expected \"alg\" to be a string, got boolean"},
      {R"({"alg":"ES256","typ":""})", "\"typ\" field must not be an empty string"},
      {R"({"alg":"ES256","kid":null})", "expected \"kid\" to be a string, got null"},
      {R"({"alg":"ES256","crit":"kid"})", "json::asVector: can't convert non-array JSON"},
      {R"({"alg":"ES256","crit":[["alg"]]})",
       "json::asVector: can't convert array element to string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_THAT([&] { JSONWebToken::LoadJWT(WithHeader(c.header)); },
                ThrowsInternalError<JSONGetValueException>(2, 6, "JSON error: " + c.detail));
  }
}

TEST(JSONWebTokenTest, RefusesPiecesThatAreNoBase64UrlOrNoJsonObject) {
  const auto base64_error =
      ThrowsInternalError<Base64DecodeException>(1, 4, StartsWith("base 64 decode error: "));
  const std::string good = base64::encode_url(R"({"alg":"RS256"})");
  EXPECT_THAT([&] { JSONWebToken::LoadJWT("e3+." + base64::encode_url("{}") + "."); },
              base64_error);
  EXPECT_THAT([&] { JSONWebToken::LoadJWT(good + ".e30/.x"); }, base64_error);
  EXPECT_THAT([&] { JSONWebToken::LoadJWT(good + ".e30.si+g"); }, base64_error);

  const auto parse_error = [](const std::string& detail) {
    return ThrowsInternalError<JSONParseException>(1, 5, StartsWith("JSON parse error: " + detail));
  };
  // Two dots: three empty pieces, and the empty header is no JSON object.
  EXPECT_THAT([] { JSONWebToken::LoadJWT(".."); }, parse_error(""));
  EXPECT_THAT([] { JSONWebToken::LoadJWT(WithHeader("[1]")); },
              parse_error("input json is not an object"));
  EXPECT_THAT([] { JSONWebToken::LoadJWT(Compact(R"({"alg":"RS256"})", "[]")); },
              parse_error("input json is not an object"));
  EXPECT_THAT([] { JSONWebToken::LoadJWT(Compact(R"({"alg":"RS256"} )", "{\"a\":1,\"a\":2}")); },
              parse_error(""));
}

TEST(JSONWebTokenTest, ARefusedTextLeavesTheTokenAsItWas) {
  JSONWebToken token = JSONWebToken::LoadJWT(Compact(R"({"alg":"RS256","kid":"a"})", "{}"));
  EXPECT_THROW(token.parseJWT(Compact(R"({"alg":"ES256","kid":"b"})", "[]")), JSONParseException);
  EXPECT_EQ(token.alg, KeyAlgorithm::RS256);
  EXPECT_EQ(token.kid, "a");
  EXPECT_TRUE(token.payload.isObject());
}

TEST(JSONWebTokenTest, ADefaultTokenHasNoAlgorithmAndANullPayload) {
  const JSONWebToken token;
  EXPECT_EQ(token.alg, KeyAlgorithm::NONE);
  EXPECT_TRUE(token.payload.isNull());
  EXPECT_TRUE(token.typ.empty() && token.kid.empty() && token.signature.empty());
}

}  // namespace
}  // namespace jexobase
