#include "runtime/db/write_batch.h"

#include <exception>
#include <gsl/util>
#include <stdexcept>
#include <utility>

#include "core/check_report.h"

namespace jexobase::db {
namespace {

// The batch open on this thread: its connection and the context it is for.
thread_local std::shared_ptr<Conn> t_open;
thread_local const GlobalContext* t_holder = nullptr;

#ifdef JEXOBASE_WRITE_BATCH_END_CHECK
constexpr bool kEndChecked = true;
#else
constexpr bool kEndChecked = false;
#endif

// Undoes the open transaction of `conn`, if any is left.
void rollBack(Conn& conn) {
  try {
    conn.Exec("ROLLBACK");
  } catch (...) {
    // No transaction left to roll back.
  }
}

}  // namespace

WriteBatch::WriteBatch(std::shared_ptr<Conn> conn, const GlobalContext* holder, Waiting waiting)
    : conn_(std::move(conn)) {
  if (t_open != nullptr) throw std::logic_error("WriteBatch: batches do not nest");
  owned_ = conn_->Own();
  if (waiting == Waiting::kNot) {
    conn_->WithoutWaiting([this] { conn_->Exec("BEGIN IMMEDIATE"); });
  } else {
    conn_->Exec("BEGIN IMMEDIATE");
  }
  t_open = conn_;
  t_holder = holder;
}

WriteBatch::~WriteBatch() {
  if (!open_) return;
  if (std::uncaught_exceptions() > unwinding_) {
    try {
      Commit();
    } catch (...) {
      // Rolled back by Commit, or a callback's failure once every callback
      // ran; the exception leaving the scope says more.
    }
    return;
  }
  if (kEndChecked) {
    ReportFailedCheck("a write batch ended with neither its Commit nor an exception");
  }
  open_ = false;
  const auto ended = gsl::finally([this] { end(); });
  rollBack(*conn_);
}

void WriteBatch::end() {
  t_open.reset();
  t_holder = nullptr;
  if (owned_) owned_.unlock();
}

void WriteBatch::Commit() {
  open_ = false;
  const auto ended = gsl::finally([this] { end(); });
  try {
    conn_->Exec("COMMIT");
  } catch (...) {
    rollBack(*conn_);
    throw;
  }
  // Each counts something the commit stored: one that throws stops none of
  // the others, and the first throw is told once all of them ran.
  std::exception_ptr failed;
  for (const std::function<void()>& then : std::exchange(on_committed_, {})) {
    try {
      then();
    } catch (...) {
      if (!failed) failed = std::current_exception();
    }
  }
  if (failed) std::rethrow_exception(failed);
}

void WriteBatch::OnCommitted(std::function<void()> then) {
  on_committed_.push_back(std::move(then));
}

std::shared_ptr<Conn> WriteBatch::OpenOnThisThreadFor(const GlobalContext* holder) {
  if (t_open == nullptr) return nullptr;
  if (t_holder == holder) return t_open;
  ReportUnorderedLock(LockRank::kDBConnection);
  return nullptr;
}

bool WriteBatch::AnyOpenOnThisThread() noexcept { return t_open != nullptr; }

}  // namespace jexobase::db
