#pragma once

#include "core/error_desc.h"

namespace jexobase::jxmail {

// The answer of a synchronous e-mail call made before Init and
// InitUserPersistentAuth have both succeeded.
inline ErrorDesc library_uninitialized_error() {
  return ErrorDesc(1,
                   "library uninitialized: Init and InitUserPersistentAuth have not been called");
}

}  // namespace jexobase::jxmail
