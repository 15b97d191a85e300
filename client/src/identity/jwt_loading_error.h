#pragma once

#include <string>

#include "core/client_exception.h"
#include "core/own_copy.h"

namespace jexobase {

// A token whose compact form or protected header is refused. Code 2, extended code 59.
class JWTLoadingError : public WithOwnCopy<JWTLoadingError, ClientException> {
 public:
  explicit JWTLoadingError(std::string message);
  ~JWTLoadingError() override;
};

}  // namespace jexobase
