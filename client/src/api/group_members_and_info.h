#pragma once

namespace jexobase {

// The answer of IService::GroupListMembersAndInfo. No group operation is
// implemented, so the library neither builds nor reads one.
struct GroupMembersAndInfo {};

}  // namespace jexobase
