#pragma once

#include <string>

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// Text did not parse as JSON. Code 1, extended code 5.
class JSONParseException : public WithOwnCopy<JSONParseException, InternalError> {
 public:
  explicit JSONParseException(const std::string& detail);
  ~JSONParseException() override;
};

}  // namespace jexobase
