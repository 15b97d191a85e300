#include "runtime/db/write_batch.h"

#include <stdexcept>
#include <utility>

#include <gsl/util>

namespace jexobase::db {
namespace {

thread_local std::shared_ptr<Conn> t_open;

}  // namespace

WriteBatch::WriteBatch(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {
  if (t_open != nullptr) throw std::logic_error("WriteBatch: batches do not nest");
  owned_ = conn_->Own();
  conn_->Exec("BEGIN IMMEDIATE");
  t_open = conn_;
}

WriteBatch::~WriteBatch() {
  if (!open_) return;
  try {
    Commit();
  } catch (...) {
    // Rolled back by Commit; the exception leaving the scope says more.
  }
}

void WriteBatch::Commit() {
  open_ = false;
  const auto ended = gsl::finally([this] {
    t_open.reset();
    if (owned_) owned_.unlock();
  });
  try {
    conn_->Exec("COMMIT");
  } catch (...) {
    try {
      conn_->Exec("ROLLBACK");
    } catch (...) {
      // No transaction left to roll back.
    }
    throw;
  }
}

std::shared_ptr<Conn> WriteBatch::OpenOnThisThread() { return t_open; }

}  // namespace jexobase::db
