#pragma once

// Character tests and case conversion on ASCII byte values only: the result
// never depends on a locale, and bytes of 128 and above are never changed.

#include <string>

namespace jexobase::ascii {

constexpr bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
// The white space of the "C" locale, so that a locale installed by the host
// cannot make bytes of a UTF-8 sequence count as space.
constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string& to_lower_inplace(std::string& text);
std::string to_lower(std::string text);
std::string& to_upper_inplace(std::string& text);
std::string to_upper(std::string text);
// Removes white space (is_space) from the right end, then from the left.
std::string& trim_inplace(std::string& text);

}  // namespace jexobase::ascii
