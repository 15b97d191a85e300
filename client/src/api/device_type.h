#pragma once

#include <cstdint>

namespace jexobase {

// The kind of a user's device, as stored and as the host names it.
enum class DeviceType : std::int64_t {
  NONE = 0,
  DESKTOP = 1,
  PHONE = 2,
  TABLET = 3,
  PERSONAL_JEXO_ROOM = 4,
  BACKUP_KEY = 5,
  ESCROW_DEVICE = 6,
};

}  // namespace jexobase
