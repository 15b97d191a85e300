#pragma once

#include <cstddef>

#include "api/user_id.h"
#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// No per-user context is registered for the user. Code 1006, extended
// code 20; the count is the number of registered contexts.
class UnknownUserError : public WithOwnCopy<UnknownUserError, InternalError> {
 public:
  UnknownUserError(UserID const& uid, std::size_t count);
  ~UnknownUserError() override;
};

}  // namespace jexobase
