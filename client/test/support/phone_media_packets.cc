/*
 * Seals and opens single media packets in the steps the crypto object asks for: get a size
 * estimate, allocate that much, then cut the buffer to the size reported. A failed step in sealing
 * fails the test, while opening returns false, so a test can expect a refusal.
 */
#include "support/phone_media_packets.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace jexobase::testing {

std::vector<std::uint8_t> SealMediaPacket(IJexoPhoneCrypto& crypto,
                                          const std::vector<std::uint8_t>& plaintext) {
  std::uint64_t estimate = 0;
  EXPECT_TRUE(crypto.CiphertextSizeEstimate(&estimate, plaintext.size()));
  std::vector<std::uint8_t> packet(estimate);
  std::uint64_t size = 0;
  EXPECT_TRUE(crypto.Encrypt(packet.data(), &size, plaintext.data(), plaintext.size()));
  packet.resize(size);
  return packet;
}

bool OpenMediaPacket(IJexoPhoneCrypto& crypto, const std::vector<std::uint8_t>& packet,
                     std::vector<std::uint8_t>* plaintext) {
  std::uint64_t estimate = 0;
  if (!crypto.PlaintextSizeEstimate(&estimate, packet.data(), packet.size())) return false;
  // An estimate of 0 still gets one byte, because data() of an empty vector may be null.
  std::vector<std::uint8_t> out(std::max<std::uint64_t>(estimate, 1));
  std::uint64_t size = 0;
  if (!crypto.Decrypt(out.data(), &size, packet.data(), packet.size())) return false;
  out.resize(size);
  if (plaintext != nullptr) *plaintext = out;
  return true;
}

}  // namespace jexobase::testing
