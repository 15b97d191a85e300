#pragma once

// The name of a device type, for log lines and error messages. The toolkit's
// key-access error already names the approving devices' types, so the name
// sits on its floor rather than beside the host's enumeration.

#include <string>

#include "api/device_type.h"

namespace jexobase {

// "DESKTOP", ...; "<Invalid DeviceType value: N>" for other values.
std::string to_string(DeviceType const& value);

}  // namespace jexobase
