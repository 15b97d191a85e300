#pragma once

#include <string>

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// The operation has no body in a stand-in implementation. Code 1, extended
// code 14.
class NotImplementedInDummyException
    : public WithOwnCopy<NotImplementedInDummyException, InternalError> {
 public:
  explicit NotImplementedInDummyException(const std::string& op);
  ~NotImplementedInDummyException() override;
};

}  // namespace jexobase
