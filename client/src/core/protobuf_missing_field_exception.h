#pragma once

#include <string>

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// A protocol message lacks a field that must be set. Code 6002, extended
// code 3.
class ProtobufMissingFieldException
    : public WithOwnCopy<ProtobufMissingFieldException, InternalError> {
 public:
  ProtobufMissingFieldException();
  explicit ProtobufMissingFieldException(const std::string& field);
  ~ProtobufMissingFieldException() override;
};

}  // namespace jexobase
