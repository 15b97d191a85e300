#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace jexobase {

// A hash of byte strings for hash tables whose keys an adversary picks (a
// peer's hashes, names or ids): a keyed SipHash under a random key made once
// per process, so that nobody who does not know the key can choose keys that
// crowd one bucket. Transparent, so tables keyed by std::string can be
// searched with a std::string_view.
struct SeededHash {
  using is_transparent = void;

  std::size_t operator()(std::string_view bytes) const;
  std::size_t operator()(const std::string& bytes) const {
    return (*this)(std::string_view(bytes));
  }
};

}  // namespace jexobase
