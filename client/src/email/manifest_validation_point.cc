#include "email/manifest_validation_point.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "core/enum_names.h"

namespace jexobase {
namespace {

// 0 has no name.
constexpr std::array<std::string_view, 4> kManifestValidationPointNames = {
    "",
    "CREATE_MANIFEST",
    "DOCTOR",
    "DECRYPT",
};

}  // namespace

std::string to_string(ManifestValidationPoint const& value) {
  return NameOr<std::uint64_t>(value, kManifestValidationPointNames, "<unknown validation point: ");
}

}  // namespace jexobase
