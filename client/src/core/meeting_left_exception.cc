#include "core/meeting_left_exception.h"

namespace jexobase {

MeetingLeftException::MeetingLeftException() = default;

MeetingLeftException::~MeetingLeftException() = default;

}  // namespace jexobase
