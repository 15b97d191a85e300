#pragma once

#include <stdexcept>

#include "core/export.h"
#include "core/own_copy.h"

namespace cake_aes {

// The one exception type of the cake_aes class layer; what() is one of a
// small set of fixed texts and never carries key or plaintext bytes.
class JEXOBASE_EXPORT error : public jexobase::WithOwnCopy<error, std::runtime_error> {
 public:
  explicit error(const char* what);
  ~error() override;
};

}  // namespace cake_aes
