#include "core/heartbeat_exception.h"

namespace jexobase {

HeartbeatException::HeartbeatException(const std::string& detail,
                                       HeartbeatFailureServerReason reason)
    : WithOwnCopy(7001, "HeartbeatException: " + detail, EXT_CODE_HEARTBEAT), reason_(reason) {}

HeartbeatException::~HeartbeatException() = default;

}  // namespace jexobase
