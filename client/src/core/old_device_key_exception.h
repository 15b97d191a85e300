#pragma once

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// A device key that has since been replaced was used. Code 2, extended
// code 15.
class OldDeviceKeyException : public WithOwnCopy<OldDeviceKeyException, InternalError> {
 public:
  OldDeviceKeyException();
  ~OldDeviceKeyException() override;
};

}  // namespace jexobase
