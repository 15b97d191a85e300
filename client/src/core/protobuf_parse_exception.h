#pragma once

#include <string>

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// Bytes did not parse as the expected protocol message. Code 6001, extended
// code 2; the detail is usually the message's type name.
class ProtobufParseException : public WithOwnCopy<ProtobufParseException, InternalError> {
 public:
  ProtobufParseException();
  explicit ProtobufParseException(const std::string& detail);
  ~ProtobufParseException() override;
};

}  // namespace jexobase
