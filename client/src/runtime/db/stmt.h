#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/ordered_mutex.h"
#include "runtime/db/error_no_rows.h"
#include "runtime/db/held_read.h"
#include "runtime/db/row.h"
#include "runtime/db/stmt_ptr.h"

namespace jexobase::db {

// What Exec returns: nothing to read.
struct Result {};

// One SQL statement on a connection, run with typed arguments bound to its
// parameters 1, 2, ... in order. The statement text must hold exactly one
// statement and no outside values; those go in as arguments. Each step
// runs under the connection's owner lock, so a statement never lands inside
// a batch another thread holds the connection for.
class Stmt {
 public:
  // `start` starts the statement (and each later step of its rows) under
  // the owner lock and names the handle it runs on: a rekey that fails part
  // way replaces it. `owner` keeps the handle alive (internal::ConnLink);
  // `held` are the reads held through the connection, a Row or Rows made
  // here among them.
  Stmt(std::string sql, std::function<internal::sqlite3*()> start,
       std::shared_ptr<OrderedMutex> owner, std::shared_ptr<internal::HeldReads> held)
      : sql_(std::move(sql)),
        start_(std::move(start)),
        owner_(std::move(owner)),
        held_(std::move(held)) {}

  // Runs the statement once; of a statement that yields rows only the first
  // row is computed.
  template <typename... Args>
  Result Exec(const Args&... args) const {
    const std::lock_guard<OrderedMutex> lock(*owner_);
    internal::StmtPtr stmt(start_(), sql_);
    stmt.bind(1, args...);
    stmt.step_row_or_done();
    return Result{};
  }

  // The first row. No row throws ErrorNoRows; a failed step throws Error,
  // so that a failure is never mistaken for a missing record.
  template <typename... Args>
  Row QueryRow(const Args&... args) const {
    const std::lock_guard<OrderedMutex> lock(*owner_);
    internal::StmtPtr stmt(start_(), sql_);
    stmt.bind(1, args...);
    if (stmt.step_row_or_done() != SQLITE_ROW) throw ErrorNoRows("ErrorNoRows", SQLITE_DONE);
    return Row(internal::HeldRead(std::move(stmt), owner_, held_));
  }

  // The rows, not yet stepped.
  template <typename... Args>
  Rows Query(const Args&... args) const {
    const std::lock_guard<OrderedMutex> lock(*owner_);
    internal::StmtPtr stmt(start_(), sql_);
    stmt.bind(1, args...);
    return Rows(internal::HeldRead(std::move(stmt), owner_, held_), start_);
  }

 private:
  std::string sql_;
  std::function<internal::sqlite3*()> start_;
  std::shared_ptr<OrderedMutex> owner_;
  std::shared_ptr<internal::HeldReads> held_;
};

}  // namespace jexobase::db
