#pragma once

#include <string>

namespace jexobase::testing {

// `text` as an SQL string literal, its quotes doubled: for statement texts
// that cannot hold a bound parameter, such as a trigger's.
inline std::string SqlStringLiteral(const std::string& text) {
  std::string literal = "'";
  for (const char c : text) literal += c == '\'' ? std::string("''") : std::string(1, c);
  return literal + "'";
}

}  // namespace jexobase::testing
