#pragma once

#include <string>

#include "core/client_exception.h"
#include "core/own_copy.h"

namespace jexobase {

// The key server's record of the user's identity-provider set-up contradicts
// the user's own options. Code 30004, extended code 0; never retried.
class JakInfoError : public WithOwnCopy<JakInfoError, ClientException> {
 public:
  explicit JakInfoError(std::string message);
  ~JakInfoError() override;
};

}  // namespace jexobase
