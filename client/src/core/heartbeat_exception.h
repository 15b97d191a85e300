#pragma once

#include <string>

#include "core/heartbeat_failure_server_reason.h"
#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// A leader heartbeat of a meeting failed. Code 7001, extended code 7; keeps
// the reason for the code that catches it.
class HeartbeatException : public WithOwnCopy<HeartbeatException, InternalError> {
 public:
  HeartbeatException(const std::string& detail, HeartbeatFailureServerReason reason);
  ~HeartbeatException() override;

  HeartbeatFailureServerReason get_reason() const { return reason_; }

 private:
  HeartbeatFailureServerReason reason_;
};

}  // namespace jexobase
