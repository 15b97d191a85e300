#pragma once

#include "core/own_copy.h"
#include "core/set_meeting_value_exception.h"
#include "core/take_down.h"

namespace jexobase {

// A write refused because its meeting is being left. It is still a refused
// write to whoever handles those, and the leave's own doing to whoever
// reports failures.
class MeetingLeftException : public WithOwnCopy<MeetingLeftException, SetMeetingValueException>,
                             public TakeDown {
 public:
  MeetingLeftException();
  ~MeetingLeftException() override;
};

}  // namespace jexobase
