#pragma once

#include <cstdint>
#include <vector>

#include "api/i_jexo_phone_crypto.h"

namespace jexobase::testing {

// The packet of `plaintext`, sized by the object's own estimate.
std::vector<std::uint8_t> SealMediaPacket(IJexoPhoneCrypto& crypto,
                                          const std::vector<std::uint8_t>& plaintext);

// Whether `packet` opens, and to what.
bool OpenMediaPacket(IJexoPhoneCrypto& crypto, const std::vector<std::uint8_t>& packet,
                     std::vector<std::uint8_t>* plaintext = nullptr);

}  // namespace jexobase::testing
