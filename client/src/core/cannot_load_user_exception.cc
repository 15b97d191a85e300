#include "core/cannot_load_user_exception.h"

namespace jexobase {

CannotLoadUserException::CannotLoadUserException(const std::string& reason)
    : WithOwnCopy(1, "failed to load user: " + reason, static_cast<InternalErrorExtendedCode>(38),
                  EXCEPTION_TYPE_USER_LOAD) {}

CannotLoadUserException::~CannotLoadUserException() = default;

}  // namespace jexobase
