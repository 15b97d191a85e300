#pragma once

#include <string>

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// A JSON document lacks a value or holds one of the wrong kind. Code 2,
// extended code 6.
class JSONGetValueException : public WithOwnCopy<JSONGetValueException, InternalError> {
 public:
  explicit JSONGetValueException(const std::string& detail);
  ~JSONGetValueException() override;
};

}  // namespace jexobase
