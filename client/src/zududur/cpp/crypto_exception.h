#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/own_copy.h"

// The toolkit's types and functions all live in jexobase::jexobox; callers
// also name that namespace jexobase::zududur. Always open the namespace as
// jexobase::jexobox (an alias cannot be reopened).
namespace jexobase {
namespace jexobox {}
namespace zududur = jexobox;
}  // namespace jexobase

namespace jexobase::jexobox {

// Numeric code of a toolkit failure. Callers catch CryptoException by type and
// telemetry reports the number, so the values are part of the observable
// behaviour and must never change.
class ZududurError {
 public:
  enum Code : int32_t {
    SODIUM_INIT_FAILED = 1,
    ENCRYPTION_FAILED = 5,
    DECRYPTION_FAILED = 6,
    SIGNING_FAILED = 7,
    VERIFICATION_FAILED = 8,
    OPENSSL_SETUP_FAILED = 9,
    KEY_GENERATION_FAILED = 10,
    P256_PRIVATE_KEY_EXPORT_FAILED = 11,
    P256_PUBLIC_KEY_EXPORT_FAILED = 12,
    P256_PRIVATE_KEY_IMPORT_FAILED = 13,
    P256_PUBLIC_KEY_IMPORT_FAILED = 14,
    KEY_AGREEMENT_BAD_LENGTH = 18,
    BAD_BUFFER_LENGTH = 19,
    BINDING_MISMATCH = 20,
    SHARED_SECRET_FAILED = 21,
    RANDOM_FAILED = 22,
    BAD_KEY_VERSION = 23,
    BAD_KEY_TYPE = 24,
    BAD_CERT_BUNDLE = 25,
    CERT_DECODE_FAILED = 26,
    CHAIN_VERIFICATION_FAILED = 27,
    HOSTNAME_MISMATCH = 30,
    INCORRECT_LENGTH = 31,
    OCSP_DECODE_FAILED = 32,
    OCSP_NOT_SUCCESSFUL = 33,
    OCSP_NO_STATUS = 34,
    OCSP_SIGNATURE_FAILED = 35,
    OCSP_NOT_GOOD = 36,
    OCSP_EXPIRED = 37,
    OCSP_NOT_YET_VALID = 38,
    OCSP_INVALID_PERIOD = 39,
    BAD_PACKAGE = 40,
    BAD_LENGTH_PREFIX_SIZE = 41,
    IV_LENGTH_FAILED = 42,
    INVALID_ARGUMENT = 43,
    RSA_SET_FAILED = 46,
    PKEY_WRAP_FAILED = 47,
    BAD_CURVE = 48,
    BAD_COORDINATE_LENGTH = 49,
    EC_COORDINATES_REJECTED = 50,
    PEM_WRITE_FAILED = 51,
    PSS_PARAMS_FAILED = 52,
    BIGNUM_FAILED = 53,
    DER_ENCODE_FAILED = 54,
    PWHASH_FAILED = 55,
    HMAC_FAILED = 56,
    CPACE_SCALARMULT_FAILED = 57,
    CPACE_BAD_STATE = 58,
  };

  // Implicit on purpose: most codes are used by number only.
  constexpr ZududurError(int32_t code) noexcept : code_(code) {}  // NOLINT

  constexpr int32_t code() const noexcept { return code_; }
  constexpr bool operator==(const ZududurError&) const noexcept = default;

 private:
  int32_t code_;
};

// The toolkit's one exception type. Its text never carries key material.
class CryptoException : public WithOwnCopy<CryptoException, std::runtime_error> {
 public:
  // The normal form: the message is chosen by the code.
  explicit CryptoException(const ZududurError& error);
  // A message of the caller's own (the size checks use it with code 31).
  CryptoException(const std::string& message, const ZududurError& error);

  const ZududurError& error() const noexcept { return error_; }
  int32_t code() const noexcept { return error_.code(); }

  // The text that CryptoException(error) carries.
  static std::string MessageFor(const ZududurError& error);

 private:
  ZududurError error_;
};

}  // namespace jexobase::jexobox
