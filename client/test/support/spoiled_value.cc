#include "support/spoiled_value.h"

#include "runtime/message_version.h"

namespace jexobase::testing {

std::vector<SpoiledValue> SpoiledValues() {
  return {
      {"OfAnUnknownVersion",
       [](std::vector<std::uint8_t> const& stored) {
         std::vector<std::uint8_t> spoiled = stored;
         spoiled.front() = VERSION_INITIAL + 1;
         return spoiled;
       }},
      {"VersionOnly",
       [](std::vector<std::uint8_t> const&) { return std::vector<std::uint8_t>{VERSION_INITIAL}; }},
      {"CutShort",
       [](std::vector<std::uint8_t> const& stored) {
         return std::vector<std::uint8_t>(stored.begin(), stored.begin() + stored.size() / 2);
       }},
      {"Garbage", [](std::vector<std::uint8_t> const& stored) {
         std::vector<std::uint8_t> spoiled(stored.size(), 0x5a);
         spoiled.front() = VERSION_INITIAL;
         return spoiled;
       }}};
}

std::vector<SpoiledValue> SpoiledOrDeletedValues() {
  std::vector<SpoiledValue> values{
      {"Deleted", [](std::vector<std::uint8_t> const&) { return std::vector<std::uint8_t>{}; }}};
  for (SpoiledValue const& value : SpoiledValues()) values.push_back(value);
  return values;
}

}  // namespace jexobase::testing
