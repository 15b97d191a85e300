#pragma once

// Conversions between host order and big-endian (network) order. The library
// runs only on little-endian processors, so each one reverses the bytes.

#include <bit>
#include <cstdint>

namespace jexobase {

static_assert(std::endian::native == std::endian::little,
              "the byte-order helpers assume a little-endian processor");

constexpr std::uint32_t jbhtonl(std::uint32_t value) { return __builtin_bswap32(value); }
constexpr std::uint32_t jbntohl(std::uint32_t value) { return __builtin_bswap32(value); }
constexpr std::uint16_t jbhtons(std::uint16_t value) { return __builtin_bswap16(value); }
constexpr std::uint16_t jbntohs(std::uint16_t value) { return __builtin_bswap16(value); }

}  // namespace jexobase
