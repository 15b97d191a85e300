#include "identity/jak_info_error.h"

#include <utility>

namespace jexobase {

JakInfoError::JakInfoError(std::string message)
    : WithOwnCopy(30004, std::move(message), static_cast<InternalErrorExtendedCode>(0)) {}

JakInfoError::~JakInfoError() = default;

}  // namespace jexobase
