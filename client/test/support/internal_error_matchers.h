#pragma once

#include <gmock/gmock.h>

#include <string>

#include "core/heartbeat_exception.h"
#include "core/internal_error.h"

namespace jexobase::testing_util {

// Matches a callable that throws E with the given code, extended code and
// message (without the "code: " prefix of what()).
template <typename E>
auto ThrowsInternalError(int code, int ext_code, ::testing::Matcher<const std::string&> message) {
  return ::testing::Throws<E>(
      ::testing::AllOf(::testing::Property("error code", &InternalError::get_error_code, code),
                       ::testing::Property("extended code", &InternalError::get_ext_code,
                                           static_cast<InternalErrorExtendedCode>(ext_code)),
                       ::testing::Property("message", &InternalError::get_error_msg, message)));
}

// Matches a callable that throws HeartbeatException (code 7001, extended
// code 7) with the given reason and message ("HeartbeatException: " and the
// detail).
inline auto ThrowsHeartbeatException(int reason, ::testing::Matcher<const std::string&> message) {
  return ::testing::Throws<HeartbeatException>(::testing::AllOf(
      ::testing::Property("error code", &InternalError::get_error_code, 7001),
      ::testing::Property("extended code", &InternalError::get_ext_code, EXT_CODE_HEARTBEAT),
      ::testing::Property("reason", &HeartbeatException::get_reason,
                          static_cast<HeartbeatFailureServerReason>(reason)),
      ::testing::Property("message", &InternalError::get_error_msg, message)));
}

}  // namespace jexobase::testing_util
