#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace jexobase {

// A group's key-server id: text with a type of its own, so that it is not
// mixed up with user ids or e-mail addresses. Equality, ordering and hashing
// are those of its characters.
class GroupID : public std::string {
 public:
  GroupID() = default;
  explicit GroupID(std::string id) : std::string(std::move(id)) {}
};

}  // namespace jexobase

template <>
struct std::hash<jexobase::GroupID> {
  std::size_t operator()(const jexobase::GroupID& gid) const noexcept {
    return std::hash<std::string>{}(gid);
  }
};
