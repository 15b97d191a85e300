#include "util/seeded_hash.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "zududur/cpp/library_init.h"

namespace jexobase {

namespace {

using Key = std::array<unsigned char, crypto_shorthash_KEYBYTES>;

Key makeKey() {
  jexobox::init::require_sodium_init();
  Key key;
  crypto_shorthash_keygen(key.data());
  return key;
}

}  // namespace

std::size_t SeededHash::operator()(std::string_view bytes) const {
  static const Key key = makeKey();
  std::array<unsigned char, crypto_shorthash_BYTES> out;
  crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                   key.data());
  std::uint64_t value;
  static_assert(sizeof value == crypto_shorthash_BYTES);
  std::memcpy(&value, out.data(), sizeof value);
  return static_cast<std::size_t>(value);
}

}  // namespace jexobase
