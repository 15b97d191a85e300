#include "support/telltale.h"

namespace jexobase::testing {

std::string Telltale(char first, std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(first + 3 * i);
  return text;
}

}  // namespace jexobase::testing
