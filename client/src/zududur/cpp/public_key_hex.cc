#include "zududur/cpp/public_key_hex.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "core/hex.h"
#include "core/protocol_constants.h"
#include "zududur/cpp/hashes.h"
#include "zududur/cpp/security_code.h"

namespace jexobase {

std::string PublicKeyToHex(const std::array<uint8_t, 34>& key) { return hexEncodeUnchecked(key); }

template <std::size_t N>
std::array<uint8_t, N> fromHex(const std::string& text) {
  if (text.size() < 2 * N) {
    throw std::out_of_range("fromHex: " + std::to_string(text.size()) +
                            " characters, expected at least " + std::to_string(2 * N));
  }
  // A dangling half byte means the text is not a whole key, whatever follows it.
  if (text.size() % 2 != 0) throw std::invalid_argument("fromHex: odd number of hex digits");
  std::vector<unsigned char> bytes;
  try {
    bytes = hexDecode(text.substr(0, 2 * N));
  } catch (const std::runtime_error&) {
    throw std::invalid_argument("fromHex: not a hexadecimal digit");
  }
  std::array<uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

template std::array<uint8_t, 34> fromHex<34>(const std::string& text);

jexobox::signing::PublicKey EdDSAPublicKeyFromHex(const std::string& hex) {
  return jexobox::signing::PublicKey{fromHex<34>(hex)};
}

std::string SecurityCode(const std::array<uint8_t, 32>& hash) {
  return jexobox::digits::hash_to_digits(hash, CtxStrSecurityCode);
}

std::string SecurityCode(const jexobox::signing::PublicKey& key) {
  return SecurityCode(jexobox::sha256::sha256(gsl::span<const uint8_t>(key.data(), key.size())));
}

}  // namespace jexobase
