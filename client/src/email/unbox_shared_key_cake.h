#pragma once

// Opening a recipient box of a manifest made before boxes used the shared
// box construction: the box key is derived from the X25519 secret under the
// given label, salted with the box's associated data.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "zududur/cpp/curve25519_key_pair.h"

namespace jexobase::jxmail {

std::vector<uint8_t> UnboxSharedKeyCake(
    const jexobox::encryption::asymmetric::PublicKey& ephemeral_public_key,
    const Curve25519KeyPair& recipient_key_pair, const std::string& label,
    const std::vector<uint8_t>& box_ciphertext, const std::array<uint8_t, 32>& associated_data);

}  // namespace jexobase::jxmail
