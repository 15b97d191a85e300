#pragma once

// An identity provider's signing key made at test time with OpenSSL: it
// publishes itself as a JSON Web Key and signs compact tokens with the RS, PS
// and ES algorithms. It shares no code with the library's token and key
// classes, so that a test of those checks them against an independent signer.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_pki.h"
#include "util/json.h"

namespace jexobase::testing {

class TestJwsSigner {
 public:
  // A fresh key: RSA 2048 signs RS* and PS*, an EC key the ES* of its curve.
  // A non-empty kid goes into the JSON Web Key and every token header.
  explicit TestJwsSigner(testpki::KeyType type, std::string kid = "");

  const std::string& kid() const { return kid_; }

  // The public key as a JSON Web Key object: "kty", "n" and "e" or "crv", "x"
  // and "y", and "kid" when set. Tests add or change members as they need.
  Json::Value PublicJwk() const;
  // {"keys": [...]} as text.
  static std::string KeySet(const std::vector<Json::Value>& jwks);

  // A compact token: header {"alg": alg} plus "kid" when set, the payload as
  // compact JSON.
  std::string Sign(const std::string& alg, const Json::Value& payload) const;
  // A compact token of exactly these header and payload texts, signed with
  // alg (which need not match the header's).
  std::string SignTexts(const std::string& alg, const std::string& header,
                        const std::string& payload) const;
  // The raw signature of the bytes: PKCS#1 v1.5 for RS*, PSS with a salt as
  // long as the hash for PS*, r||s for ES* (or OpenSSL's DER form when der).
  std::string Signature(const std::string& alg, const std::string& signing_input,
                        bool der = false) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::string kid_;
};

}  // namespace jexobase::testing
