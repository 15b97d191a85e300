#pragma once

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// An AsyncValue was not resolved within the time its reader waited. Code 1,
// extended code 132.
class AsyncValueTimeoutError : public WithOwnCopy<AsyncValueTimeoutError, InternalError> {
 public:
  AsyncValueTimeoutError();
  ~AsyncValueTimeoutError() override;
};

}  // namespace jexobase
