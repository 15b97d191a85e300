#pragma once

// Per-user keys of fixed seeds for forged user chains, the boxes that carry
// their seeds and escrow boxes sealed to them, made from toolkit primitives
// (HKDF, X25519, OpenSSL HMAC-SHA-256, symmetric encryption) and the WOOF
// digest, never from the per-user-key code under test.

#include <cstdint>
#include <string>

#include "client/sigchains.pb.h"
#include "raradiver/v1/key_bags.pb.h"
#include "raradiver/v1/key_boxes.pb.h"
#include "sigchain/user_key_advertisements.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::testing {

// A per-user-key generation of the seed 32 times `seed_byte`.
struct ForgedPuk {
  std::string seed;
  // The public half a link advertises: both keys, the e-mail commitment and
  // the annex (randomization commitment, four application keys) with its
  // digest in spare_bytes.
  raradiver::v1::PerUserKey advert;
};
ForgedPuk ForgePuk(uint8_t seed_byte);

// ForgePuk(seed_byte)'s advert as a link maker takes it.
sigchain_utils::UserKeyAdvertisements ForgePukAdverts(uint8_t seed_byte);

// The state's record of the advert as generation `seqno` introduced it.
client::PerUserKeyEntry ForgePukEntry(const raradiver::v1::PerUserKey& advert, uint64_t seqno,
                                      uint64_t latest_seqno_with_access);

// A device key of fixed seeds (signing and encryption pairs from
// `seed_byte`).
DeviceKey ForgeBoxDeviceKey(uint8_t seed_byte);

// The box associated data: version 1, generation `generation`.
raradiver::v1::PerUserKeyDeviceBoxAssociatedData PukBoxAd(uint32_t generation);

// Seals `seed` for `receiver` from `sender` under the box data `ad`.
raradiver::v1::UserKeyBox SealPukSeedBox(
    const std::string& seed, const raradiver::v1::PerUserKeyDeviceBoxAssociatedData& ad,
    const DeviceKey& sender, const jexobox::encryption::asymmetric::PublicKey& receiver);

// The escrow box data: `version`, naming the user-chain link that added the
// escrow device.
raradiver::v1::EscrowKeyBoxAssociatedData EscrowBoxAd(uint64_t escrowed_user_seqno,
                                                      uint32_t version = 1);

// An escrow box: the serialised key of the user's escrow device, sealed from
// `sender` to the escrow admin's per-user key (the 34-byte X25519 public key
// of its generation, as the admin's chain advertises it) under `ad`.
raradiver::v1::UserKeyBox SealEscrowBox(
    const DeviceKey& escrow_device, const raradiver::v1::EscrowKeyBoxAssociatedData& ad,
    const DeviceKey& sender, const jexobox::encryption::asymmetric::PublicKey& admin_puk);

}  // namespace jexobase::testing
