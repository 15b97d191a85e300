#include "identity/json_web_key.h"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/base64.h"
#include "core/client_exception.h"
#include "core/clock.h"
#include "identity/json_web_token.h"
#include "identity/jwk_loading_error.h"
#include "identity/jwk_verification_error.h"
#include "util/json.h"
#include "util/utf8.h"

namespace jexobase {
namespace {

using KeyAlgorithm = JSONWebKey::KeyAlgorithm;
using Curve = JSONWebKey::PublicKeyEC::Curve;

constexpr std::array<std::pair<const char*, KeyAlgorithm>, 9> kAlgorithmNames{{
    {"RS256", KeyAlgorithm::RS256},
    {"RS384", KeyAlgorithm::RS384},
    {"RS512", KeyAlgorithm::RS512},
    {"PS256", KeyAlgorithm::PS256},
    {"PS384", KeyAlgorithm::PS384},
    {"PS512", KeyAlgorithm::PS512},
    {"ES256", KeyAlgorithm::ES256},
    {"ES384", KeyAlgorithm::ES384},
    {"ES512", KeyAlgorithm::ES512},
}};

constexpr std::array<std::pair<const char*, Curve>, 3> kCurveNames{{
    {"P-256", Curve::P256},
    {"P-384", Curve::P384},
    {"P-521", Curve::P521},
}};

constexpr std::int64_t kNanosecondsPerSecond = 1000000000;
// Issuers' and our clocks disagree; a day either way is tolerated.
constexpr std::int64_t kClockLeeway = 86400 * kNanosecondsPerSecond;

// The ClientException (1, 114) of the loaders, prefixed with their name.
[[noreturn]] void throw_loader_error(const char* loader, const std::string& text) {
  throw ClientException(1, std::string(loader) + ": " + text,
                        static_cast<InternalErrorExtendedCode>(114));
}

Json::Value parse_key_text(const char* loader, const std::string& text) {
  if (!is_utf8(text)) throw_loader_error(loader, "invalid JSON web key: not utf8");
  return json::parseStringAsObject(text);
}

// A required base64url member, decoded.
std::string decoded_member(const Json::Value& value, const char* name) {
  return base64::decode_url_strict(json::getStringFromObject(value, name, json::NonEmpty), true);
}

// A time claim in nanoseconds, when it is a whole number of seconds whose
// nanoseconds stay within int64 also a day earlier and later; no value
// otherwise, so that the comparisons below cannot overflow.
std::optional<std::int64_t> claim_nanoseconds(const Json::Value& payload, const char* name) {
  if (!payload.isObject() || !payload.isMember(name) || !payload[name].isInt64()) return {};
  std::int64_t nanoseconds = 0;
  std::int64_t shifted = 0;
  if (__builtin_mul_overflow(payload[name].asInt64(), kNanosecondsPerSecond, &nanoseconds) ||
      __builtin_add_overflow(nanoseconds, kClockLeeway, &shifted) ||
      __builtin_sub_overflow(nanoseconds, kClockLeeway, &shifted)) {
    return {};
  }
  return nanoseconds;
}

void verifyPayload(IClock* clock, const Json::Value& payload) {
  if (clock == nullptr) throw JWKVerificationError("Missing clock in verifyPayload");
  const std::optional<std::int64_t> iat = claim_nanoseconds(payload, "iat");
  if (!iat) throw JWKVerificationError("invalid attestation issued-at time");
  const std::optional<std::int64_t> exp = claim_nanoseconds(payload, "exp");
  if (!exp) throw JWKVerificationError("invalid attestation expiration time");

  const std::int64_t now = clock->UTCnow();
  if (now >= *exp + kClockLeeway) throw JWKVerificationError("attestation is expired");
  // Written as iat - leeway so that a clock near the end of int64 cannot
  // overflow.
  if (now < *iat - kClockLeeway) {
    throw JWKVerificationError("attestation issued in the future (after current clock time)");
  }
  if (!payload.isMember("iss")) throw JWKVerificationError("no issuer base url provided");
}

// The toolkit's refusal of a signature as a verification error.
[[noreturn]] void throw_signature_error(const zududur::CryptoException& e) {
  if (e.code() == zududur::ZududurError::VERIFICATION_FAILED) throw JWKVerificationError(e.what());
  throw JWKVerificationError(
      "Failed to verify JWT signature (error code: " + std::to_string(e.code()) + ")");
}

}  // namespace

JSONWebKey::~JSONWebKey() = default;

std::vector<JSONWebKey> JSONWebKey::LoadJWKSetFromJSON(const std::string& text) {
  static constexpr char kLoader[] = "LoadJWKSetFromJSON";
  const Json::Value set = parse_key_text(kLoader, text);
  if (!set.isMember("keys") || !set["keys"].isArray()) {
    throw_loader_error(kLoader, "can't extract JSON web keys: 'keys' field was not array");
  }
  std::vector<JSONWebKey> keys;
  keys.reserve(set["keys"].size());
  for (const Json::Value& element : set["keys"]) keys.push_back(parseJWK(element));
  return keys;
}

JSONWebKey JSONWebKey::LoadJWKFromJSON(const std::string& text) {
  return parseJWK(parse_key_text("LoadJWKFromJSON", text));
}

JSONWebKey JSONWebKey::parseJWK(const Json::Value& value) {
  if (!value.isObject()) {
    throw JWKLoadingError("expected JWK to be an object, got " +
                          json::valueTypeToString(value.type()));
  }
  JSONWebKey key;
  if (value.isMember("kid")) key.kid = json::getStringFromObject(value, "kid", json::NonEmpty);
  if (value.isMember("use")) {
    const std::string use = json::getStringFromObject(value, "use", json::NonEmpty);
    if (use == "sig") {
      key.use = KeyUse::SIG;
    } else if (use == "enc") {
      key.use = KeyUse::ENC;
    } else {
      throw JWKLoadingError("unknown or unsupported \"use\" value");
    }
  }
  if (value.isMember("alg")) {
    const std::optional<KeyAlgorithm> alg =
        GetAlgFromString(json::getStringFromObject(value, "alg", json::NonEmpty));
    if (!alg) throw JWKLoadingError("invalid or unsupported message digest algorithm in \"alg\"");
    key.alg = *alg;
  }
  const std::string kty = json::getStringFromObject(value, "kty", json::NonEmpty);
  try {
    if (kty == "RSA") {
      key.kty = KeyType::RSA;
      key.parseRSA(value);
    } else if (kty == "EC") {
      key.kty = KeyType::EC;
      key.parseEC(value);
    } else {
      throw JWKLoadingError("unknown or unsupported key type in \"kty\"");
    }
  } catch (const zududur::CryptoException& e) {
    throw JWKLoadingError("Failed to load JWK (error code: " + std::to_string(e.code()) + ")");
  }
  return key;
}

void JSONWebKey::parseRSA(const Json::Value& value) {
  const std::string n = decoded_member(value, "n");
  const std::string e = decoded_member(value, "e");
  if (n.empty()) throw JWKLoadingError("\"n\" is empty");
  if (e.empty()) throw JWKLoadingError("\"e\" is empty");
  rsa_key = std::make_unique<PublicKeyRSA>(PublicKeyRSA::Load(n, e));
}

void JSONWebKey::parseEC(const Json::Value& value) {
  const std::string x = decoded_member(value, "x");
  const std::string y = decoded_member(value, "y");
  if (x.empty()) throw JWKLoadingError("\"x\" is empty");
  if (y.empty()) throw JWKLoadingError("\"y\" is empty");
  const std::optional<Curve> curve =
      getCurveFromString(json::getStringFromObject(value, "crv", json::NonEmpty));
  if (!curve) throw JWKLoadingError("unsupported curve name in \"crv\" field");
  if (alg != KeyAlgorithm::NONE && getECDigestFromAlg(alg) != getDigestForCurve(*curve)) {
    throw JWKLoadingError("invalid algorithm for selected curve");
  }
  ec_key = std::make_unique<PublicKeyEC>(PublicKeyEC::Load(*curve, x, y));
  crv = curve;
}

Json::Value JSONWebKey::VerifyWithKeySet(const std::vector<JSONWebKey>& keys,
                                         const JSONWebToken& token, IClock* clock) {
  const JSONWebKey* candidate = nullptr;
  std::size_t candidates = 0;
  for (const JSONWebKey& key : keys) {
    if (!key.canVerifySignature(token)) continue;
    candidate = &key;
    ++candidates;
  }
  if (candidates == 1) return candidate->VerifySignature(token, clock);
  if (candidates > 1) {
    throw JWKVerificationError("Failed to verify JWT signature: Could not disambiguate which of " +
                               std::to_string(candidates) + " JSON web keys to use");
  }
  throw JWKVerificationError("Failed to verify JWT signature: None of " +
                             std::to_string(keys.size()) +
                             " JSON web key(s) in set matched signing, algorithm, and public key");
}

bool JSONWebKey::canVerifySignature(const JSONWebToken& token) const {
  return use != KeyUse::ENC && (alg == KeyAlgorithm::NONE || alg == token.alg) &&
         (kid.empty() || token.kid.empty() || kid == token.kid);
}

Json::Value JSONWebKey::VerifySignature(const JSONWebToken& token, IClock* clock) const {
  if (use == KeyUse::ENC) throw JWKVerificationError("JWK does not support signing");
  if (alg != KeyAlgorithm::NONE && alg != token.alg) {
    throw JWKVerificationError("JWT \"alg\" has to match JWK \"alg\"");
  }
  try {
    if (kty == KeyType::EC) {
      verifyEC(token);
    } else {
      verifyRSA(token);
    }
  } catch (const zududur::CryptoException& e) {
    throw_signature_error(e);
  }
  Json::Value payload = token.payload;
  verifyPayload(clock, payload);
  return payload;
}

void JSONWebKey::verifyRSA(const JSONWebToken& token) const {
  if (!rsa_key) throw JWKVerificationError("PublicKeyRSA wasn't loaded");
  rsa_key->VerifyRSA(token.signing_input, getRSADigestFromAlg(token.alg), token.signature);
}

void JSONWebKey::verifyEC(const JSONWebToken& token) const {
  if (!ec_key || !crv) throw JWKVerificationError("PublicKeyEC wasn't loaded");
  const Digest digest = getECDigestFromAlg(token.alg);
  if (digest != getDigestForCurve(*crv)) {
    throw JWKVerificationError("JWT \"alg\" does not match curve type");
  }
  ec_key->VerifyEC(token.signing_input, digest, token.signature);
}

std::optional<KeyAlgorithm> JSONWebKey::GetAlgFromString(const std::string& name) {
  for (const auto& [text, alg] : kAlgorithmNames) {
    if (name == text) return alg;
  }
  return {};
}

std::optional<Curve> JSONWebKey::getCurveFromString(const std::string& name) {
  for (const auto& [text, curve] : kCurveNames) {
    if (name == text) return curve;
  }
  return {};
}

JSONWebKey::Digest JSONWebKey::getDigestForCurve(Curve curve) {
  return static_cast<Digest>(static_cast<int>(curve));
}

JSONWebKey::Digest JSONWebKey::getRSADigestFromAlg(KeyAlgorithm alg) {
  if (alg < KeyAlgorithm::RS256 || alg > KeyAlgorithm::PS512) {
    throw JWKVerificationError("Invalid algorithm for RSA key");
  }
  return static_cast<Digest>(static_cast<int>(alg) - 1);
}

JSONWebKey::Digest JSONWebKey::getECDigestFromAlg(KeyAlgorithm alg) {
  if (alg < KeyAlgorithm::ES256 || alg > KeyAlgorithm::ES512) {
    throw JWKVerificationError("Invalid algorithm for EC key");
  }
  return static_cast<Digest>(static_cast<int>(alg) - static_cast<int>(KeyAlgorithm::ES256));
}

}  // namespace jexobase
