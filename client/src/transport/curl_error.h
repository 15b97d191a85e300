#pragma once

#include <string>

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// The host could not carry out an exchange or a lookup: code 5001, extended
// code 0, "curl error: " and the host's text. Callers retry on it.
class CurlError : public WithOwnCopy<CurlError, InternalError> {
 public:
  explicit CurlError(std::string const& host_error);
  ~CurlError() override;
};

}  // namespace jexobase
