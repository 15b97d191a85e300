#pragma once

#include <algorithm>

#include "zududur/cpp/cake/cake_aes_key.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::jxmail {

// A cake_aes key (a piece's or a manifest's) that wipes itself when it goes.
struct CakeKey {
  cake_aes::Key bytes{};
  CakeKey() = default;
  explicit CakeKey(const jexobox::encryption::symmetric::SecretKey& key) {
    static_assert(sizeof(key) == sizeof(bytes));
    std::copy(key.begin(), key.end(), bytes.begin());
  }
  CakeKey(const CakeKey&) = delete;
  CakeKey& operator=(const CakeKey&) = delete;
  ~CakeKey() { jexobox::util::wipe_bytes(bytes.data(), bytes.size()); }
};

}  // namespace jexobase::jxmail
