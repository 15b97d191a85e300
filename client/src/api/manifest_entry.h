#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace jexobase::jxmail {

// One encrypted piece of a message as the manifest lists it: the piece's
// own key and the SHA-256 of its whole ciphertext.
struct ManifestEntry {
  std::vector<std::uint8_t> piece_key;
  std::array<std::uint8_t, 32> ciphertext_hash{};
};

}  // namespace jexobase::jxmail
