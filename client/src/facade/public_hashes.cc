#include "api/public_hashes.h"

#include "zududur/cpp/hashes.h"

namespace jexobase {

std::vector<uint8_t> sha256(std::vector<uint8_t> const& data) {
  const auto digest = jexobox::sha256::sha256(data);
  return std::vector<uint8_t>(digest.begin(), digest.end());
}

std::vector<uint8_t> hmac_sha256(std::vector<uint8_t> const& key,
                                 std::vector<uint8_t> const& data) {
  const auto mac = jexobox::sha256::hmac_sha256(key, data);
  return std::vector<uint8_t>(mac.begin(), mac.end());
}

}  // namespace jexobase
