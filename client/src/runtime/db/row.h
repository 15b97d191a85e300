#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/ordered_mutex.h"
#include "runtime/db/stmt_ptr.h"

namespace jexobase::db {

// The one row a QueryRow found; owns its statement and keeps its connection
// alive (`owner` holds it), so the row stays readable until the Row is
// destroyed, whatever becomes of the Conn it was read through.
class Row {
 public:
  Row(internal::StmtPtr stmt, std::shared_ptr<OrderedMutex> owner)
      : owner_(std::move(owner)), stmt_(std::move(stmt)) {}

  // Columns 0, 1, ... into the targets (strings, byte vectors, unsigned int,
  // uint64_t). More targets than columns, or a negative number for an
  // unsigned target, throw Error.
  template <typename... Ts>
  void Scan(Ts*... targets) const {
    stmt_.Scan(targets...);
  }

 private:
  // Declared first, so that the statement is finalized before the handle
  // it keeps alive can close.
  std::shared_ptr<OrderedMutex> owner_;
  internal::StmtPtr stmt_;
};

// A prepared and bound query that has not been stepped: the caller steps it
// with step_row_or_done and reads each row with Scan while it returns
// SQLITE_ROW. Each step starts as a statement does (`start`, under the
// connection's owner lock): it waits for another connection's lock within a
// busy time-out of its own, whatever other statements waited since the rows
// were read, and runs only once a key a rekey left undecided is settled. A
// handle the connection has since replaced (opened again under the key the
// file is under, after a rewrite that did not take) may hold keys the
// rewrite left astray: the read ends there, failing SQLITE_ABORT. Like a
// Row, the Rows keep their connection alive while they live.
class Rows {
 public:
  Rows(internal::StmtPtr stmt, std::shared_ptr<OrderedMutex> owner,
       std::function<internal::sqlite3*()> start)
      : owner_(std::move(owner)), start_(std::move(start)), stmt_(std::move(stmt)) {}

  int step_row_or_done() const {
    const std::lock_guard<OrderedMutex> lock(*owner_);
    if (start_() != stmt_.Handle()) {
      throw Error("Sqlite: the read ended as its connection was opened again under its key",
                  SQLITE_ABORT);
    }
    return stmt_.step_row_or_done();
  }

  template <typename... Ts>
  void Scan(Ts*... targets) const {
    stmt_.Scan(targets...);
  }

 private:
  std::shared_ptr<OrderedMutex> owner_;
  std::function<internal::sqlite3*()> start_;
  internal::StmtPtr stmt_;
};

}  // namespace jexobase::db
