#pragma once

#include <stdexcept>
#include <string>

#include "core/own_copy.h"

namespace woof {

// Thrown by WoofHashInner of a message that has no WOOF encoding (it holds a
// map or enumeration field, or its schema marks it disabled), and by any
// message that reaches a present sub-message of such a type.
class WoofDisabledException
    : public jexobase::WithOwnCopy<WoofDisabledException, std::runtime_error> {
 public:
  explicit WoofDisabledException(const std::string& type_name)
      : WithOwnCopy("WOOF disabled for message: " + type_name) {}
};

}  // namespace woof
