#include "core/hton64.h"

#include "core/byte_order.h"

namespace jexobase {

uint64_t hton64(uint64_t value) {
  static const bool host_is_big_endian = jbhtonl(0x12345678u) == 0x12345678u;
  if (host_is_big_endian) return value;
  const auto low = static_cast<uint32_t>(value);
  const auto high = static_cast<uint32_t>(value >> 32);
  return (static_cast<uint64_t>(jbhtonl(low)) << 32) | jbhtonl(high);
}

}  // namespace jexobase
