#pragma once

#include <string>

#include "core/client_exception.h"
#include "core/own_copy.h"

namespace jexobase {

// A JSON Web Key that cannot be read. Code 2, extended code 54.
class JWKLoadingError : public WithOwnCopy<JWKLoadingError, ClientException> {
 public:
  explicit JWKLoadingError(std::string message);
  ~JWKLoadingError() override;
};

}  // namespace jexobase
