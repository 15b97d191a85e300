#include "zududur/cpp/device_type_names.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "core/enum_names.h"

namespace jexobase {
namespace {

constexpr std::array<std::string_view, 7> kDeviceTypeNames = {
    "NONE", "DESKTOP", "PHONE", "TABLET", "PERSONAL_JEXO_ROOM", "BACKUP_KEY", "ESCROW_DEVICE",
};

}  // namespace

std::string to_string(DeviceType const& value) {
  return NameOr<std::int64_t>(value, kDeviceTypeNames, "<Invalid DeviceType value: ");
}

}  // namespace jexobase
