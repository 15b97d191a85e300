#pragma once

// Bytes under a chain's tail key that hold no tail and name no link, as a
// damaged database may leave them: no verified record can tell from them
// which link they were.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/chain_type.h"
#include "runtime/localstorage/kv_store_key_prefixes.h"

namespace jexobase::testing {

// The key of a chain's tail record in the permanent table.
inline std::string TailRecordKey(ChainType type, const std::string& iden) {
  return SigchainTailKeyPrefix + "-" + std::to_string(static_cast<int>(type)) + "-" + iden;
}

struct NoTailRecord {
  const char* name;
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>& a_user_record)> make;
};

inline const NoTailRecord kNoTailRecords[] = {
    {"Empty", [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; }},
    {"SchemaByteAlone", [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{1}; }},
    {"AnotherRecordsBytes", [](const std::vector<uint8_t>& record) { return record; }},
};

}  // namespace jexobase::testing
