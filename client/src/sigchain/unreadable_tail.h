#pragma once

#include <string>

#include "core/client_exception.h"
#include "core/own_copy.h"

namespace jexobase {

// A tail record that was read but holds no tail: empty, of another schema
// byte, bytes that do not parse, or a link hash without hash. Its own type
// so that the look-up can tell a record it may rebuild from a database that
// failed to read, which it may not. ClientException 1/120.
class UnreadableTail : public WithOwnCopy<UnreadableTail, ClientException> {
 public:
  explicit UnreadableTail(const std::string& message);
  ~UnreadableTail() override;
};

}  // namespace jexobase
