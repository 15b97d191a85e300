#pragma once

#include <stdexcept>

#include "core/own_copy.h"

namespace jexobase {

// The host failed a read the meeting made (it threw, did not answer, or
// the instance shut down meanwhile): the host's failure, never a verdict
// on whoever the value was for.
class HostReadFailed : public WithOwnCopy<HostReadFailed, std::runtime_error> {
 public:
  using WithOwnCopy::WithOwnCopy;
};

}  // namespace jexobase
