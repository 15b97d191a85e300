#include "core/library_thread.h"

#include <optional>

namespace jexobase {

namespace {
thread_local std::optional<LibraryThread::Role> t_role;
thread_local LibraryThread::WorkBinding t_bound_work;
}  // namespace

void LibraryThread::MarkCurrent(Role role) { t_role = role; }

bool LibraryThread::Current() { return t_role.has_value(); }

bool LibraryThread::JoinedByATakeDown() { return t_role == Role::kJoinedByATakeDown; }

LibraryThread::WorkBinding LibraryThread::BoundWork() { return t_bound_work; }

void LibraryThread::BindWork(WorkBinding binding) { t_bound_work = binding; }

}  // namespace jexobase
