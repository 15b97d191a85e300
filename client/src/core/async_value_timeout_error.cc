#include "core/async_value_timeout_error.h"

namespace jexobase {

AsyncValueTimeoutError::AsyncValueTimeoutError()
    : WithOwnCopy(1, "AsyncValue did not resolve before timeout", EXT_CODE_ASYNC_VALUE_TIMEOUT) {}

AsyncValueTimeoutError::~AsyncValueTimeoutError() = default;

}  // namespace jexobase
