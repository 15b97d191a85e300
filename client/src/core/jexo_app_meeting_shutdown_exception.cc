#include "core/jexo_app_meeting_shutdown_exception.h"

namespace jexobase {

JexoAppMeetingShutdownException::JexoAppMeetingShutdownException(const std::string& op)
    : WithOwnCopy(1, op + " aborted because the meeting has been shutdown",
                  EXT_CODE_MEETING_SHUTDOWN) {}

JexoAppMeetingShutdownException::~JexoAppMeetingShutdownException() = default;

}  // namespace jexobase
