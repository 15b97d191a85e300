#pragma once

#include <string>

#include "core/client_exception.h"
#include "core/own_copy.h"

namespace jexobase {

// A token that a JSON Web Key or key set cannot verify: no fitting key, a bad
// signature or claims out of range. Code 2, extended code 53.
class JWKVerificationError : public WithOwnCopy<JWKVerificationError, ClientException> {
 public:
  explicit JWKVerificationError(std::string message);
  ~JWKVerificationError() override;
};

}  // namespace jexobase
