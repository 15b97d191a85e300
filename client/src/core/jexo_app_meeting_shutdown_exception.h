#pragma once

#include <string>

#include "core/internal_error.h"
#include "core/own_copy.h"
#include "core/take_down.h"

namespace jexobase {

// An operation was given up because its meeting has been shut down: the
// leave's own doing. Code 1, extended code 10.
class JexoAppMeetingShutdownException
    : public WithOwnCopy<JexoAppMeetingShutdownException, InternalError>,
      public TakeDown {
 public:
  explicit JexoAppMeetingShutdownException(const std::string& op);
  ~JexoAppMeetingShutdownException() override;
};

}  // namespace jexobase
