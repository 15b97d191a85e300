#include "identity/jwt_loading_error.h"

#include <utility>

namespace jexobase {

JWTLoadingError::JWTLoadingError(std::string message)
    : WithOwnCopy(2, std::move(message), static_cast<InternalErrorExtendedCode>(59)) {}

JWTLoadingError::~JWTLoadingError() = default;

}  // namespace jexobase
