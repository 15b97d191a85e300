#pragma once

// Conversions between the byte containers of protocol messages (bytes
// fields are std::string) and the library's own (byte vectors, 32-byte
// hashes). The bytes are copied unchanged.

#include <array>
#include <string>
#include <vector>

namespace jexobase {

std::vector<unsigned char> protoBytesToBytes(const std::string& bytes);
std::string bytesToProtoBytes(const std::vector<unsigned char>& bytes);
std::string hashToProtoBytes(const std::array<unsigned char, 32>& hash);
// Anything but exactly 32 bytes throws InternalError code 1, extended code
// 60, "protoBytesToHash: unexpected input length <n> expected: 32".
std::array<unsigned char, 32> protoBytesToHash(const std::string& bytes);

// Any byte container (a key, a commitment, a ciphertext) as a bytes field.
template <typename Bytes>
std::string containerToProtoBytes(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace jexobase
