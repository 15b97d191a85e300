#include "core/invalid_load_user_arg_exception.h"

namespace jexobase {

InvalidLoadUserArgException::InvalidLoadUserArgException(const std::string& reason)
    : WithOwnCopy(1, "invalid load user argument: " + reason,
                  static_cast<InternalErrorExtendedCode>(129),
                  EXCEPTION_TYPE_INVALID_LOAD_USER_ARG) {}

InvalidLoadUserArgException::~InvalidLoadUserArgException() = default;

}  // namespace jexobase
