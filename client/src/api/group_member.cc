#include "api/group_member.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "core/client_exception.h"
#include "core/enum_names.h"

namespace jexobase {
namespace {

constexpr std::array<std::string_view, 3> kGroupMemberTypeNames = {"NONE", "USER", "GROUP"};

}  // namespace

// Declared in util/public_type_names.h for the rest of the library.
std::string to_string(GroupMemberType const& value) {
  return NameOr<std::int64_t>(value, kGroupMemberTypeNames, "<unknown group member type: ");
}

std::string GroupMember::printf() const { return to_string(type) + "(" + id + ")"; }

std::string GroupMember::ToMapKey() const {
  return std::to_string(static_cast<std::int64_t>(type)) + ":" + id;
}

GroupMember GroupMember::FromMapKey(std::string const& key) {
  auto colon = key.find(':');
  if (colon == std::string::npos) {
    throw ClientException(8004, std::string("FromMapKey") + ": " + "Invalid GroupMember key",
                          EXT_CODE_NONE);
  }
  std::int64_t number = std::stoll(key.substr(0, colon));
  GroupMemberType type =
      (number == 1 || number == 2) ? static_cast<GroupMemberType>(number) : GroupMemberType::NONE;
  return GroupMember(key.substr(colon + 1), type);
}

}  // namespace jexobase
