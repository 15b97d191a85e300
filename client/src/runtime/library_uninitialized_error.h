#pragma once

#include "core/error_desc.h"

namespace jexobase {

// The answer of a synchronous call of the e-mail or voicemail object made
// before Init and InitUserPersistentAuth have both succeeded.
inline ErrorDesc library_uninitialized_error() {
  return ErrorDesc(1,
                   "library uninitialized: Init and InitUserPersistentAuth have not been called");
}

}  // namespace jexobase
