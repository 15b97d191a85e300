#pragma once

// The input of the identity-provider discovery fuzz target, and its
// encoding, which the seed writer uses to make the target's seeds:
//
//   byte 0    bits 0-1 how the provider answers the discovery document's
//             fetch, bits 2-3 the key set's (IdpAnswer)
//   2 bytes   big-endian length, then the discovery document; an empty one
//             leaves the provider's own, which names its key set
//   then      the key set

#include <cstddef>
#include <cstdint>
#include <string>

namespace jexobase::fuzz_input {

enum class IdpAnswer : std::uint8_t {
  kBody,       // 200 with the input's document
  kNotFound,   // 404
  kError,      // 500
  kTransport,  // a transport failure
};

inline std::string EncodeIdpDiscovery(IdpAnswer discovery, IdpAnswer key_set,
                                      const std::string& document, const std::string& keys) {
  const std::size_t n = document.size();
  return std::string{static_cast<char>(static_cast<std::uint8_t>(discovery) |
                                       static_cast<std::uint8_t>(key_set) << 2),
                     static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)} +
         document + keys;
}

}  // namespace jexobase::fuzz_input
