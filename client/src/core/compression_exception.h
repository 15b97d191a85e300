#pragma once

#include <string>

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// Compressing or decompressing data failed. Code 2, extended code 12.
class CompressionException : public WithOwnCopy<CompressionException, InternalError> {
 public:
  explicit CompressionException(const std::string& detail);
  ~CompressionException() override;
};

}  // namespace jexobase
