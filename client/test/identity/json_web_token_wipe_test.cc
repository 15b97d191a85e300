// An ID token is its user's credential: loading and verifying one leaves
// no copy of its pieces, its signed text or their decoded bytes in freed
// memory, whether it loads, verifies, replaces another or is refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "identity/json_web_key.h"
#include "identity/json_web_token.h"
#include "support/freed_memory_watch.h"
#include "support/manual_clock.h"
#include "support/test_jws_signer.h"
#include "util/json.h"

namespace jexobase {
namespace {

using testing::ManualClock;
using testing::TestJwsSigner;
using testing_util::FreedMemoryWatch;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(JSONWebTokenWipeTest, NoPieceOfATokenIsLeftInFreedMemory) {
  if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  const TestJwsSigner signer(testpki::KeyType::kP256);
  const std::vector<JSONWebKey> keys =
      JSONWebKey::LoadJWKSetFromJSON(TestJwsSigner::KeySet({signer.PublicJwk()}));
  ManualClock clock;
  // The clock counts nanoseconds and the claims whole seconds, hence the division.
  const std::int64_t now = clock.UTCnow() / 1000000000;
  const std::string text =
      signer.Sign("ES256", json::makeObject({{"iss", "https://idp.test"},
                                             {"email", "alice@corp.test"},
                                             {"iat", Json::Int64(now - 60)},
                                             {"exp", Json::Int64(now + 3600)}}));
  const std::size_t first_dot = text.find('.');
  // The payload lies between the first and the last dot: in "h.p.s" they stand at 1 and 3, so the
  // piece starts at 2 and is 3 - 1 - 1 = 1 character long.
  const std::string payload_piece = text.substr(first_dot + 1, text.rfind('.') - first_dot - 1);
  const std::string signature_piece = text.substr(text.rfind('.') + 1);
  // A freed block holding any of these holds part of the token.
  const std::vector<std::vector<uint8_t>> patterns{Bytes(payload_piece), Bytes(signature_piece),
                                                   Bytes(base64::decode_url(payload_piece)),
                                                   Bytes(base64::decode_url(signature_piece))};
  const std::string four_pieces = text + ".more";
  const std::string bad_signature = text + "===";
  // The padding claim makes this payload longer than the one in text, so the two parseJWT rows
  // below cover a shrinking and a growing reload of one token object.
  const std::string longer = signer.Sign(
      "ES256", json::makeObject({{"iss", "https://idp.test"}, {"padding", std::string(200, 'p')}}));

  // The rows capture by reference and run later, in the loop, while the tokens and keys above are
  // still alive.
  const struct {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"loaded and dropped", [&] { JSONWebToken::LoadJWT(text); }},
      {"loaded and verified",
       [&] {
         EXPECT_EQ(JSONWebKey::VerifyWithKeySet(keys, JSONWebToken::LoadJWT(text), &clock)["email"],
                   "alice@corp.test");
       }},
      {"loaded over a longer one",
       [&] {
         JSONWebToken token = JSONWebToken::LoadJWT(longer);
         token.parseJWT(text);
       }},
      {"replaced by another",
       [&] {
         // The first token's pieces are the watched ones here, so they must be gone from whatever
         // memory the reload gives up.
         JSONWebToken token = JSONWebToken::LoadJWT(text);
         token.parseJWT(longer);
       }},
      {"refused for four pieces", [&] { EXPECT_ANY_THROW(JSONWebToken::LoadJWT(four_pieces)); }},
      {"refused at its signature", [&] { EXPECT_ANY_THROW(JSONWebToken::LoadJWT(bad_signature)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own watch, so a hit is charged to the row that caused it. The tokens a row
    // loads are destroyed before run returns, which puts their frees ahead of the count; text and
    // patterns outlive the loop, so the test's own copies are not freed while a row is watched.
    FreedMemoryWatch watch(patterns);
    c.run();
    EXPECT_EQ(watch.Hits(), 0);
  }
}

}  // namespace
}  // namespace jexobase
