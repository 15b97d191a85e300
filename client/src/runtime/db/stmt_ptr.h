#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <gsl/narrow>
#include <memory>
#include <string>
#include <vector>

#include "runtime/db/error.h"

namespace jexobase::db::internal {

// The SQLite connection handle.
using sqlite3 = ::sqlite3;

struct StmtDeleter {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};

// One prepared statement, finalized when destroyed. Outside values reach
// SQL only through bind, never through the statement text.
class StmtPtr {
 public:
  // Prepares exactly one statement: text left over after it (even a blank)
  // is refused, so one string can never carry a second statement.
  StmtPtr(sqlite3* db, const std::string& sql);

  StmtPtr(StmtPtr&&) noexcept = default;
  StmtPtr& operator=(StmtPtr&&) noexcept = default;

  // Binds the arguments to the parameters index, index + 1, ... in order.
  template <typename... Args>
  void bind([[maybe_unused]] int index, const Args&... args) {
    (do_bind(index++, args), ...);
  }

  // Ends it early: a read it was, ends without reading the file.
  void Finalize() { stmt_.reset(); }
  bool Finalized() const { return !stmt_; }

  // SQLITE_ROW or SQLITE_DONE; any other step result throws.
  int step_row_or_done() const;

  // Reads columns 0, 1, ... of the current row into the targets; fewer
  // targets than columns is fine, more is an error.
  template <typename... Ts>
  void Scan(Ts*... targets) const {
    check_scan_count(sizeof...(Ts));
    [[maybe_unused]] int column = 0;
    (scan_column(column++, targets), ...);
  }

 private:
  void do_bind(int index, const std::string& value);
  void do_bind(int index, const std::vector<uint8_t>& value);
  void do_bind(int index, int value);
  void do_bind(int index, unsigned int value);
  void do_bind(int index, uint64_t value);

  void check_scan_count(std::size_t targets) const;
  void scan_column(int column, std::string* target) const;
  void scan_column(int column, std::vector<uint8_t>* target) const;
  void scan_column(int column, unsigned int* target) const;
  void scan_column(int column, uint64_t* target) const;

  std::unique_ptr<sqlite3_stmt, StmtDeleter> stmt_;
};

}  // namespace jexobase::db::internal
