#include "identity/jwk_loading_error.h"

#include <utility>

namespace jexobase {

JWKLoadingError::JWKLoadingError(std::string message)
    : WithOwnCopy(2, std::move(message), static_cast<InternalErrorExtendedCode>(54)) {}

JWKLoadingError::~JWKLoadingError() = default;

}  // namespace jexobase
