#pragma once

#include <string>

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// A failure on the caller's side: the interface was used wrongly or the
// request cannot be served. Exception type 2; code and extended code are the
// throw site's.
class ClientException : public WithOwnCopy<ClientException, InternalError> {
 public:
  ClientException(int error_code, std::string error_msg, InternalErrorExtendedCode ext_code);
  ~ClientException() override;
};

}  // namespace jexobase
