#pragma once

#include <cstdint>

namespace jexobase::jxmail {

// Whether an e-mail address has an identity that messages can be encrypted to.
enum class EmailIdentityStatus : std::int32_t {
  NO_IDENTITY = 0,
  VALID_IDENTITY = 1,
  VALID_IDENTITY_NO_KEYS = 2,
  MAILING_LIST_NO_IDENTITY = 3,
  VIRTUAL_USER_NO_IDENTITY = 4,
};

// Whether the user has verified a correspondent's fingerprint.
enum class FingerprintVerificationStatus : std::int32_t {
  UNVERIFIED = 0,
  VERIFIED = 1,
};

}  // namespace jexobase::jxmail
