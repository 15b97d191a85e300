#include "identity/jwk_verification_error.h"

#include <utility>

namespace jexobase {

JWKVerificationError::JWKVerificationError(std::string message)
    : WithOwnCopy(2, std::move(message), static_cast<InternalErrorExtendedCode>(53)) {}

JWKVerificationError::~JWKVerificationError() = default;

}  // namespace jexobase
