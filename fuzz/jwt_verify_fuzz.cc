// The token loader and the verification against a fixed key set (an RS256
// key with kid "rsa" and a P-256 key with kid "ec") at a fixed time, over
// arbitrary token texts: every refusal is one of the library's errors, and a
// token that verifies returns its own payload, which holds an issuer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/internal_error.h"
#include "identity/json_web_key.h"
#include "identity/json_web_token.h"
#include "support/manual_clock.h"

namespace {

using namespace jexobase;

const char kKeySet[] =
    R"({"keys": [{"kty": "RSA", "kid": "rsa", "alg": "RS256", "n": "4l8lp-IRrqlNGZ7SmYMuR_S3VjfnSR4Om0qaVIQWGIxBtR_yelMBCR5fEHEbdcIMhHn1g2wuxaUEgW1VWpK5dzQN8hw6jQvQmHZn6ZfFNboeMwntz4FGynA3RtzNPWtDVYujDH2-P3YBcTq7WNlo4CeNXCtzp08I2WY-hxh8X9X6V5yuWqLHsvSTjBMb5dHGcTeCW8wHS9LnRRg6b6MvEc9UuGvsBZKhy3eLCKE42mQhjyz4ESoIS6WuOLH1rhlNSj60aQYg3jZN9VAQDKzV7Lj8utLpMjD8BkKExrGibL8YYzyr8VRVKHHOc__YpX26Jsw2UaEzdgwkxzg3mmoWRw", "e": "AQAB"}, {"kty": "EC", "kid": "ec", "crv": "P-256", "x": "OK1xebfZlyqnx2wLCjJ9FLmOOV9AmryMnnWmBkQrXyI", "y": "6Ks52DVfpYjwSGeeQkzXCzPtOc2SoUdyCd06WjSww9g"}]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<JSONWebKey> keys = JSONWebKey::LoadJWKSetFromJSON(kKeySet);
  // The seeds' claims hold at 2024-01-01, the clock's start.
  static testing::ManualClock clock;
  const std::string text(reinterpret_cast<const char*>(data), size);
  JSONWebToken token;
  try {
    token = JSONWebToken::LoadJWT(text);
  } catch (const InternalError&) {
    return 0;
  }
  if (token.alg == JSONWebKey::KeyAlgorithm::NONE || !token.payload.isObject()) __builtin_trap();
  try {
    const Json::Value payload = JSONWebKey::VerifyWithKeySet(keys, token, &clock);
    if (payload != token.payload || !payload.isMember("iss")) __builtin_trap();
  } catch (const InternalError&) {
  }
  return 0;
}
