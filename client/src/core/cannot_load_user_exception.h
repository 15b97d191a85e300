#pragma once

#include <string>

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// A user was fetched and verified but cannot be used as the request asked:
// code 1, extended code 38, exception type 7; the message is
// "failed to load user: " and the reason.
class CannotLoadUserException : public WithOwnCopy<CannotLoadUserException, InternalError> {
 public:
  explicit CannotLoadUserException(const std::string& reason);
  ~CannotLoadUserException() override;
};

}  // namespace jexobase
