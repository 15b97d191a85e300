#pragma once

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// No secret key seed of the asked generation is known; generation 0 asks for
// any. Code 2 (worth retrying once the seed arrives), extended code 8.
class SecretKeySeedNotFoundException
    : public WithOwnCopy<SecretKeySeedNotFoundException, InternalError> {
 public:
  explicit SecretKeySeedNotFoundException(unsigned const& generation);
  ~SecretKeySeedNotFoundException() override;
};

}  // namespace jexobase
