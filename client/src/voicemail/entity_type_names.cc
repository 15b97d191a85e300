#include "voicemail/entity_type_names.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "core/enum_names.h"

namespace jexobase {
namespace {

constexpr std::array<std::string_view, 3> kVoicemailEntityTypeNames = {"UNKNOWN", "E2E_USER",
                                                                       "E2E_GROUP"};

}  // namespace

std::string to_string(voicemail::EntityType const& value) {
  return NameOr<std::uint32_t>(value, kVoicemailEntityTypeNames, "<unknown entity type: ");
}

}  // namespace jexobase
