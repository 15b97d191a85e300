#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace jexobase::testing_util {

// AES-256-GCM straight from OpenSSL, independent of the code under test:
// the ciphertext followed by the 16-byte tag.
std::vector<uint8_t> RawGcmSeal(const std::array<uint8_t, 32>& key,
                                const std::array<uint8_t, 12>& iv, const std::vector<uint8_t>& aad,
                                const std::vector<uint8_t>& plaintext);

}  // namespace jexobase::testing_util
