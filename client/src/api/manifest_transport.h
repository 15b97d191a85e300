#pragma once

#include <cstdint>

namespace jexobase::jxmail {

// What a received manifest says outside its encrypted part.
struct ManifestTransport {
  // Lifetime of the password of a password-encrypted external mail; 0 when
  // the manifest has none.
  std::uint64_t password_expiration_seconds = 0;
};

}  // namespace jexobase::jxmail
