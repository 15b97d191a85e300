#include "util/meeting_value_key.h"

#include <span>

#include "core/hex.h"

namespace jexobase {

std::string pkpHashToMeetingValueKey(const std::array<uint8_t, 32>& hash) {
  return hexEncodeUnchecked(std::span<const uint8_t>(hash.data(), 10));
}

}  // namespace jexobase
