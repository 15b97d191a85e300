#pragma once

#include <string>

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// An operation was given up because its meeting has been shut down. Code 1,
// extended code 10.
class JexoAppMeetingShutdownException
    : public WithOwnCopy<JexoAppMeetingShutdownException, InternalError> {
 public:
  explicit JexoAppMeetingShutdownException(const std::string& op);
  ~JexoAppMeetingShutdownException() override;
};

}  // namespace jexobase
