#include "core/old_device_key_exception.h"

namespace jexobase {

OldDeviceKeyException::OldDeviceKeyException()
    : WithOwnCopy(2, "OldDeviceKeyException", EXT_CODE_OLD_DEVICE_KEY) {}

OldDeviceKeyException::~OldDeviceKeyException() = default;

}  // namespace jexobase
