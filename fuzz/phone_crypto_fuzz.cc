// The phone media crypto's packet reader on untrusted bytes: the input is
// one received packet. Both call keys are fixed (bytes 0, 1, ..., 31) so
// that seeds made with them decrypt. Decrypt gets exactly the buffer that
// PlaintextSizeEstimate asks for, as a host would allocate it; a read or
// write outside either buffer (caught by the sanitizers), an exception out
// of the object, or a result that contradicts the estimate is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "phone/crypto.h"

namespace {

std::string FuzzKey() {
  std::string key(32, '\0');
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i);
  return key;
}

// Kept across inputs, as a receiver keeps it across packets.
jexobase::phone::Crypto& Receiver() {
  static jexobase::phone::Crypto crypto;
  static const bool ready = crypto.Init(FuzzKey(), FuzzKey(), "fuzz");
  if (!ready) std::abort();
  return crypto;
}

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the packet, so that any read past it is caught.
  const std::vector<uint8_t> packet(data, data + size);
  const uint8_t* buf = packet.empty() ? nullptr : packet.data();
  auto& crypto = Receiver();

  uint64_t estimate = 0;
  if (!crypto.PlaintextSizeEstimate(&estimate, buf, packet.size())) {
    // The estimate refuses what Decrypt cannot open.
    std::vector<uint8_t> out(packet.size());
    uint64_t out_size = 0;
    Require(!crypto.Decrypt(out.data(), &out_size, buf, packet.size()));
    return 0;
  }
  Require(estimate <= packet.size());
  // Exactly the estimate, never null even when it is 0.
  const std::unique_ptr<uint8_t[]> out(new uint8_t[estimate]);
  uint64_t out_size = 0;
  // The packet's size says nothing more: its IV length byte only locates the
  // AAD, so a packet opens to the estimate whatever that byte holds.
  if (crypto.Decrypt(out.get(), &out_size, buf, packet.size())) {
    Require(out_size == estimate);
  }
  return 0;
}
