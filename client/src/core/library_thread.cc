#include "core/library_thread.h"

#include <optional>

namespace jexobase {

namespace {
thread_local std::optional<LibraryThread::Role> t_role;
}  // namespace

void LibraryThread::MarkCurrent(Role role) { t_role = role; }

bool LibraryThread::Current() { return t_role.has_value(); }

bool LibraryThread::JoinedByATakeDown() { return t_role == Role::kJoinedByATakeDown; }

}  // namespace jexobase
