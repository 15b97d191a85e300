#pragma once

#include <cstdint>

namespace jexobase::jxmail {

// How far a device signing key can still be trusted; the e-mail code compares
// it with what a signer must satisfy. Printed as a plain number.
enum class KeyValidity : std::int32_t {
  // A key of a device that is no longer active.
  INVALID = 0,
  // An earlier key of a device that is still active.
  PREVIOUS = 1,
  // The current key of an active device.
  CURRENT = 2,
};

}  // namespace jexobase::jxmail
