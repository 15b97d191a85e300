#pragma once

#include <string>

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// Text did not decode as base64. Code 1, extended code 4.
class Base64DecodeException : public WithOwnCopy<Base64DecodeException, InternalError> {
 public:
  explicit Base64DecodeException(const std::string& detail);
  ~Base64DecodeException() override;
};

}  // namespace jexobase
