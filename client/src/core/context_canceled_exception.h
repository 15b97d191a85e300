#pragma once

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// The call's Context was cancelled. Code 3, extended code 16.
class ContextCanceledException : public WithOwnCopy<ContextCanceledException, InternalError> {
 public:
  ContextCanceledException();
  ~ContextCanceledException() override;
};

}  // namespace jexobase
