#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/ordered_mutex.h"
#include "runtime/db/held_read.h"
#include "runtime/db/stmt_ptr.h"

namespace jexobase::db {

// The one row a QueryRow found; owns its statement and keeps its connection
// alive, so the row stays readable until the Row is destroyed, whatever
// becomes of the Conn it was read through, unless the connection gives up
// the handle it was read through (a rekey that failed): a scan then fails
// SQLITE_ABORT.
class Row {
 public:
  explicit Row(internal::HeldRead read) : read_(std::move(read)) {}

  // Columns 0, 1, ... into the targets (strings, byte vectors, unsigned int,
  // uint64_t). More targets than columns, or a negative number for an
  // unsigned target, throw Error.
  template <typename... Ts>
  void Scan(Ts*... targets) const {
    const std::lock_guard<OrderedMutex> lock(read_.owner());
    read_.stmt().Scan(targets...);
  }

 private:
  internal::HeldRead read_;
};

// A prepared and bound query that has not been stepped: the caller steps it
// with step_row_or_done and reads each row with Scan while it returns
// SQLITE_ROW. Each step starts as a statement does (`start`, under the
// connection's owner lock): it waits for another connection's lock within a
// busy time-out of its own, whatever other statements waited since the rows
// were read, and runs only once a key a rekey left undecided is settled.
// A handle the connection gives up (opened again under the key the file is
// under, after a rewrite that did not take) may hold keys the rewrite left
// astray: the read ends there, and each later step or scan fails
// SQLITE_ABORT. Like a Row, the Rows keep their connection alive while they
// live.
class Rows {
 public:
  Rows(internal::HeldRead read, std::function<internal::sqlite3*()> start)
      : read_(std::move(read)), start_(std::move(start)) {}

  int step_row_or_done() const {
    const std::lock_guard<OrderedMutex> lock(read_.owner());
    // An ended read fails before it waits for anything; starting may end it.
    (void)read_.stmt();
    (void)start_();
    return read_.stmt().step_row_or_done();
  }

  template <typename... Ts>
  void Scan(Ts*... targets) const {
    const std::lock_guard<OrderedMutex> lock(read_.owner());
    read_.stmt().Scan(targets...);
  }

 private:
  internal::HeldRead read_;
  std::function<internal::sqlite3*()> start_;
};

}  // namespace jexobase::db
