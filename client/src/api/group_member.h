#pragma once

#include <string>
#include <utility>

#include "api/group_member_type.h"
#include "core/export.h"

namespace jexobase {

// A member of a group: a user or another group, by its id.
struct JEXOBASE_EXPORT GroupMember {
  GroupMember() = default;
  GroupMember(std::string id, GroupMemberType type) : id(std::move(id)), type(type) {}

  std::string id;
  GroupMemberType type = GroupMemberType::NONE;

  // The type's name, then the id in parentheses: "USER(u1)".
  std::string printf() const;

  // The type as a signed decimal number, ":" and the id: "1:u1".
  std::string ToMapKey() const;
  // The member a ToMapKey text names. Everything after the first colon is
  // the id; a type number other than 1 or 2 gives NONE. A key without a colon
  // throws ClientException 8004; a type part that is not a number throws the
  // standard conversion's std::invalid_argument or std::out_of_range.
  static GroupMember FromMapKey(std::string const& key);
};

}  // namespace jexobase
