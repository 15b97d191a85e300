/*
 * Supplies the entity tests with shared inputs, giving defaults for the seed and the address so
 * that a test names just what matters to it.
 */
#pragma once

// Fixed inputs of the entity tests: seeds, addresses, signing keys.

#include <array>
#include <cstdint>
#include <string>

#include "keymaterial/email/device_signing_public_key.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "zududur/cpp/secret_key_seed.h"
#include "zududur/cpp/signing_key_pair.h"

namespace jexobase::jxmail::entity_test {

inline constexpr std::array<uint8_t, 32> kZeroSalt{};
inline const std::string kPerUserX25519 = "Jexobase-2-ClientOnly-KDF-PerUserEmailX25519";

// 32 bytes first, first + 1, ...
inline SecretKeySeedBase Seed(uint8_t first = 1) {
  // The cast wraps past 255: a first byte of 250 gives 250 to 255, then 0 to 25.
  std::array<uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return SecretKeySeedBase(bytes.data(), bytes.size());
}

inline NormalizedJxmailAddress Address(const std::string& text = "alice@example.com") {
  return NormalizedJxmailAddress(text);
}

// The key pair is generated during the call and its secret half is dropped, so keep the returned
// object if a later comparison needs the same key.
inline DeviceSigningPublicKey SigningKey(const std::string& device, uint32_t generation,
                                         KeyValidity validity) {
  return DeviceSigningPublicKey(JBDeviceID(device), generation,
                                SigningKeyPair::KeyGen().PublicKey(), validity);
}

}  // namespace jexobase::jxmail::entity_test
