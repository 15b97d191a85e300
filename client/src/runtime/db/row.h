#pragma once

#include <mutex>
#include <utility>

#include "core/ordered_mutex.h"
#include "runtime/db/stmt_ptr.h"

namespace jexobase::db {

// The one row a QueryRow found; owns its statement, so the row stays
// readable until the Row is destroyed.
class Row {
 public:
  explicit Row(internal::StmtPtr stmt) : stmt_(std::move(stmt)) {}

  // Columns 0, 1, ... into the targets (strings, byte vectors, unsigned int,
  // uint64_t). More targets than columns, or a negative number for an
  // unsigned target, throw Error.
  template <typename... Ts>
  void Scan(Ts*... targets) const {
    stmt_.Scan(targets...);
  }

 private:
  internal::StmtPtr stmt_;
};

// A prepared and bound query that has not been stepped: the caller steps it
// with step_row_or_done and reads each row with Scan while it returns
// SQLITE_ROW. Each step takes the connection's owner lock, as a statement
// does; the Rows must be gone before the connection.
class Rows {
 public:
  Rows(internal::StmtPtr stmt, OrderedMutex& owner) : stmt_(std::move(stmt)), owner_(&owner) {}

  int step_row_or_done() const {
    const std::lock_guard<OrderedMutex> lock(*owner_);
    return stmt_.step_row_or_done();
  }

  template <typename... Ts>
  void Scan(Ts*... targets) const {
    stmt_.Scan(targets...);
  }

 private:
  internal::StmtPtr stmt_;
  OrderedMutex* owner_;
};

}  // namespace jexobase::db
