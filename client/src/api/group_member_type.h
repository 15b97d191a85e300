#pragma once

#include <cstdint>

namespace jexobase {

// Whether a group member is a user or another group.
enum class GroupMemberType : std::int64_t {
  NONE = 0,
  USER = 1,
  GROUP = 2,
};

}  // namespace jexobase
