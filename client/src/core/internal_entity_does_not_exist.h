#pragma once

#include <string>

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// An e-mail address has no internal entity: code 10001, extended code 26,
// exception type 12; the message is "no internal entity exists for: " and
// the address.
class InternalEntityDoesNotExist : public WithOwnCopy<InternalEntityDoesNotExist, InternalError> {
 public:
  explicit InternalEntityDoesNotExist(const std::string& address);
  ~InternalEntityDoesNotExist() override;
};

}  // namespace jexobase
