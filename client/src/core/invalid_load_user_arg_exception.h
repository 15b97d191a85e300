#pragma once

#include <string>

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// A user loader was asked for something it cannot load: the request is
// inconsistent. Code 1, extended code 129, exception type 11; the message is
// "invalid load user argument: " and the reason.
class InvalidLoadUserArgException : public WithOwnCopy<InvalidLoadUserArgException, InternalError> {
 public:
  explicit InvalidLoadUserArgException(const std::string& reason);
  ~InvalidLoadUserArgException() override;
};

}  // namespace jexobase
