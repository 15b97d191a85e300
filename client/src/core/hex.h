#pragma once

// Lower-case hex, the form of identifiers, hashes and serialised messages in
// logs and towards the host. Decoding throws on bad input; encoding accepts
// any byte.

#include <cstdint>
#include <iterator>
#include <ranges>
#include <string>
#include <type_traits>
#include <vector>

namespace jexobase {

inline constexpr char hexChars[] = "0123456789abcdef";

// Throws std::runtime_error on an odd length or a character that is not a
// hex digit (either case); nothing partial is returned.
std::vector<unsigned char> hexDecode(const std::string& text);
std::string hexDecodeToString(const std::string& text);

// Two digits per byte, high nibble first, for any contiguous container of
// one-byte elements (strings, byte vectors, meeting user ids, digests).
template <typename Container>
requires std::ranges::contiguous_range<const Container> &&
    (sizeof(std::ranges::range_value_t<const Container>) == 1) &&
    std::is_integral_v<std::ranges::range_value_t<const Container>> std::string
    hexEncodeUnchecked(const Container& bytes) {
  std::string out;
  out.reserve(2 * std::ranges::size(bytes));
  for (auto b : bytes) {
    auto value = static_cast<unsigned char>(b);
    out.push_back(hexChars[value >> 4]);
    out.push_back(hexChars[value & 0x0f]);
  }
  return out;
}

// Zero-filled, most significant digit first: two digits per byte of T.
template <typename T>
requires std::is_unsigned_v<T> std::string hexEncodeInt(T value) {
  std::string out(2 * sizeof(T), '0');
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    *it = hexChars[value & 0x0f];
    value = static_cast<T>(value >> 4);
  }
  return out;
}

// "0x" followed by hexEncodeInt.
template <typename T>
requires std::is_unsigned_v<T> std::string hexEncodeIntWithPrefix(T value) {
  return "0x" + hexEncodeInt<T>(value);
}

}  // namespace jexobase
