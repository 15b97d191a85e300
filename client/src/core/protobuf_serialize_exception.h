#pragma once

#include <string>

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// A protocol message could not be serialised. Code 1, extended code 36.
class ProtobufSerializeException : public WithOwnCopy<ProtobufSerializeException, InternalError> {
 public:
  ProtobufSerializeException();
  explicit ProtobufSerializeException(const std::string& detail);
  ~ProtobufSerializeException() override;
};

}  // namespace jexobase
