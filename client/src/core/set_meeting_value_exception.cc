#include "core/set_meeting_value_exception.h"

namespace jexobase {

SetMeetingValueException::SetMeetingValueException()
    : WithOwnCopy(1, "failed to SetMeetingValue", EXT_CODE_SET_MEETING_VALUE) {}

SetMeetingValueException::~SetMeetingValueException() = default;

}  // namespace jexobase
