#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zududur/cpp/openssl_public_key.h"

namespace jexobase {

class IClock;
struct JSONWebToken;

// One public signing key of an identity provider, read from a JSON Web Key,
// and the verification of the provider's tokens with it or with its key set.
// Only RSA keys and EC keys on P-256, P-384 and P-521 are read.
class JSONWebKey {
 public:
  using PublicKeyRSA = zududur::signing::hilev::PublicKeyRSA;
  using PublicKeyEC = zududur::signing::hilev::PublicKeyEC;
  using Digest = zududur::signing::hilev::Digest;

  // The signature algorithms of tokens and keys; NONE only means that a key
  // names none, and is never a loaded token's algorithm.
  enum class KeyAlgorithm : std::int32_t {
    NONE = 0,
    RS256 = 1,
    RS384 = 2,
    RS512 = 3,
    PS256 = 4,
    PS384 = 5,
    PS512 = 6,
    ES256 = 7,
    ES384 = 8,
    ES512 = 9,
  };
  enum class KeyType : std::int32_t { RSA = 0, EC = 1 };
  enum class KeyUse : std::int32_t { UNSPECIFIED = 0, SIG = 1, ENC = 2 };

  JSONWebKey(JSONWebKey&&) noexcept = default;
  JSONWebKey& operator=(JSONWebKey&&) noexcept = default;
  JSONWebKey(const JSONWebKey&) = delete;
  JSONWebKey& operator=(const JSONWebKey&) = delete;
  ~JSONWebKey();

  // A key set: an object whose "keys" array holds the keys. The first key
  // that cannot be read fails the whole set.
  static std::vector<JSONWebKey> LoadJWKSetFromJSON(const std::string& text);
  static JSONWebKey LoadJWKFromJSON(const std::string& text);

  // The payload of a token that exactly one key of the set may have signed,
  // once its signature, issue and expiry times and issuer hold.
  static Json::Value VerifyWithKeySet(const std::vector<JSONWebKey>& keys,
                                      const JSONWebToken& token, IClock* clock);
  Json::Value VerifySignature(const JSONWebToken& token, IClock* clock) const;
  // Whether this key is one that may have signed the token: a signing key,
  // of the token's algorithm or of none, and of the token's key id unless one
  // of the two ids is empty.
  bool canVerifySignature(const JSONWebToken& token) const;

  // Exact, case-sensitive names ("RS256", "P-256"); no value otherwise.
  static std::optional<KeyAlgorithm> GetAlgFromString(const std::string& name);
  static std::optional<PublicKeyEC::Curve> getCurveFromString(const std::string& name);
  static Digest getDigestForCurve(PublicKeyEC::Curve curve);
  // The digest of an RS/PS, respectively ES, algorithm; any other algorithm
  // is refused with JWKVerificationError.
  static Digest getRSADigestFromAlg(KeyAlgorithm alg);
  static Digest getECDigestFromAlg(KeyAlgorithm alg);

  std::string kid;
  KeyType kty = KeyType::RSA;
  KeyUse use = KeyUse::UNSPECIFIED;
  KeyAlgorithm alg = KeyAlgorithm::NONE;
  std::unique_ptr<PublicKeyRSA> rsa_key;
  std::unique_ptr<PublicKeyEC> ec_key;
  std::optional<PublicKeyEC::Curve> crv;

 private:
  JSONWebKey() = default;

  static JSONWebKey parseJWK(const Json::Value& value);
  void parseRSA(const Json::Value& value);
  void parseEC(const Json::Value& value);
  void verifyRSA(const JSONWebToken& token) const;
  void verifyEC(const JSONWebToken& token) const;
};

}  // namespace jexobase
