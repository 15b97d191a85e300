#pragma once

// One entry of a map set or taken out, with what it held before, for the
// undo records of the user chain's index.

#include <optional>
#include <utility>

namespace jexobase::user_sigchain {

// Puts `value` under `key` in `map`, or takes `key` out when there is none;
// answers what `key` held before, none when it was absent.
template <typename Map>
std::optional<typename Map::mapped_type> ExchangeMapEntry(
    Map& map, const typename Map::key_type& key, std::optional<typename Map::mapped_type> value) {
  std::optional<typename Map::mapped_type> before;
  const auto it = map.find(key);
  if (it != map.end()) before = std::move(it->second);
  if (!value) {
    if (it != map.end()) map.erase(it);
  } else if (it == map.end()) {
    map.emplace(key, std::move(*value));
  } else {
    it->second = std::move(*value);
  }
  return before;
}

}  // namespace jexobase::user_sigchain
