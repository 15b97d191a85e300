#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "zududur/cpp/curve25519_key_pair.h"
#include "zududur/cpp/key_types.h"

namespace jexobase {

// The box in which a meeting's leader sends a serialised meeting seed to one
// participant: sealed under a key derived from the X25519 shared secret of
// the two participants' key-pack keys, bound to the meeting, the sender and
// the recipient by `meta_hash`. A box is 40 bytes longer than its plaintext
// (tag and nonce in front). Only the two participants can open it, each with
// its own key pair and the other's public key.
std::vector<uint8_t> sealMeetingSeed(const Curve25519KeyPair& own,
                                     const jexobox::encryption::asymmetric::PublicKey& peer,
                                     const std::array<uint8_t, 32>& meta_hash,
                                     const std::vector<uint8_t>& plaintext);
// The plaintext; throws the toolkit's error when the box does not open.
std::vector<uint8_t> openMeetingSeed(const Curve25519KeyPair& own,
                                     const jexobox::encryption::asymmetric::PublicKey& peer,
                                     const std::array<uint8_t, 32>& meta_hash,
                                     const std::vector<uint8_t>& box);

}  // namespace jexobase
