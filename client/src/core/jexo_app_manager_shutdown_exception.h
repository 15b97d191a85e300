#pragma once

#include <string>

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// An operation was given up because the host task manager has been shut
// down. Code 1, extended code 145.
class JexoAppManagerShutdownException
    : public WithOwnCopy<JexoAppManagerShutdownException, InternalError> {
 public:
  explicit JexoAppManagerShutdownException(const std::string& op);
  ~JexoAppManagerShutdownException() override;
};

}  // namespace jexobase
