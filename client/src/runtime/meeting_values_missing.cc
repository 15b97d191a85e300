#include "runtime/meeting_values_missing.h"

namespace jexobase {

MeetingValuesMissing::MeetingValuesMissing()
    : WithOwnCopy(1, "polling for meeting values timed out",
                  static_cast<InternalErrorExtendedCode>(111)) {}

MeetingValuesMissing::~MeetingValuesMissing() = default;

}  // namespace jexobase
