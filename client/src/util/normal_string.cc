#include "util/normal_string.h"

#include "util/ascii.h"

namespace jexobase {

NormalString::NormalString(const std::string& text) : text_(text) {
  ascii::trim_inplace(text_);
  ascii::to_lower_inplace(text_);
}

}  // namespace jexobase
