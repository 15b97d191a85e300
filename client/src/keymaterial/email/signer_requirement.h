#pragma once

#include <cstdint>

#include "keymaterial/email/device_signing_public_key.h"

namespace jexobase::jxmail {

// How current the key that signed something must be.
enum class SignerRequirement : std::int32_t {
  CURRENT_ONLY = 0,
  CURRENT_OR_PREVIOUS = 1,
  // Any validity, INVALID (a revoked device) included.
  ANY = 2,
};

// Returns when the key's validity satisfies `requirement`; otherwise, or for
// a requirement value outside the enumeration, ClientException 1/76.
void check_satisfies_requirement(const DeviceSigningPublicKey& key, SignerRequirement requirement);

}  // namespace jexobase::jxmail
