#pragma once

#include <string>
#include <string_view>

#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/openssl_ptr.h"

// RSA and elliptic-curve public keys built from the raw members of a JSON Web
// Key, and checks of JOSE signatures made with them. Identity providers sign
// their tokens with such keys; the caller decodes the base64url members and
// maps the algorithm and curve names, these classes only do the cryptography.
// Every byte string is raw and big-endian. A loaded key is immutable, so one
// key object may verify on several threads at once.
namespace jexobase::jexobox::signing::hilev {

using EVP_PKEY_Ptr = util::EVP_PKEY_Ptr;

// The hash and, for RSA, the padding of a JOSE signature algorithm: the first
// three are RS256/RS384/RS512 and ES256/ES384/ES512, the last three
// PS256/PS384/PS512 (RSA only; MGF1 uses the same hash).
enum class Digest : int {
  SHA256 = 0,
  SHA384 = 1,
  SHA512 = 2,
  PSS_SHA256 = 3,
  PSS_SHA384 = 4,
  PSS_SHA512 = 5,
};

// Owns one OpenSSL public key. Movable, not copyable; a moved-from object
// holds no key and refuses every operation with code 43.
class OpenSSLPublicKey {
 public:
  virtual ~OpenSSLPublicKey() = default;

  OpenSSLPublicKey(OpenSSLPublicKey&&) noexcept = default;
  OpenSSLPublicKey& operator=(OpenSSLPublicKey&&) noexcept = default;
  OpenSSLPublicKey(const OpenSSLPublicKey&) = delete;
  OpenSSLPublicKey& operator=(const OpenSSLPublicKey&) = delete;

  // The key as PEM text of a SubjectPublicKeyInfo ("PUBLIC KEY" block).
  std::string Serialize() const;

 protected:
  explicit OpenSSLPublicKey(EVP_PKEY_Ptr key) noexcept : key_(std::move(key)) {}

  // The held key; code 43 when there is none.
  EVP_PKEY* key() const;

 private:
  EVP_PKEY_Ptr key_;
};

class PublicKeyRSA : public OpenSSLPublicKey {
 public:
  // The RSA key with modulus n and public exponent e. Code 53 when a value
  // cannot become a big number, 46 or 47 when OpenSSL refuses the key.
  static PublicKeyRSA Load(const std::string& n, const std::string& e);

  // Returns when `signature` is a valid signature of `message` under the
  // digest's hash and padding. Code 43 for a digest value outside Digest,
  // code 8 for a signature that does not verify.
  void VerifyRSA(std::string_view message, Digest digest, std::string_view signature) const;

 private:
  using OpenSSLPublicKey::OpenSSLPublicKey;
};

class PublicKeyEC : public OpenSSLPublicKey {
 public:
  enum class Curve : int {
    P256 = 0,
    P384 = 1,
    P521 = 2,
  };

  // The point (x, y) on the curve. Each coordinate must be exactly as long as
  // the curve's size in bytes (32, 48, 66; leading zero bytes included), else
  // code 49; a point off the curve is code 50, a curve value outside Curve
  // code 48.
  static PublicKeyEC Load(Curve curve, const std::string& x, const std::string& y);

  // `signature` is in JOSE form: r followed by s, each as long as the curve's
  // size in bytes (else code 49). Only the first three digests apply (else
  // code 43); code 8 for a signature that does not verify.
  void VerifyEC(std::string_view message, Digest digest, std::string_view signature) const;

 private:
  using OpenSSLPublicKey::OpenSSLPublicKey;
};

}  // namespace jexobase::jexobox::signing::hilev
