#pragma once

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// The host refused to set a meeting value. Code 1, extended code 13.
class SetMeetingValueException : public WithOwnCopy<SetMeetingValueException, InternalError> {
 public:
  SetMeetingValueException();
  ~SetMeetingValueException() override;
};

}  // namespace jexobase
