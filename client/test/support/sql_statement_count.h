#pragma once

#include <cstddef>
#include <string>

namespace jexobase::testing {

// Counts the statements run on every SQLite connection opened while it is
// alive, by their SQL text: the test that a path's reads do not grow with
// what else the database holds. Reads leave no trace a trigger could count,
// so it traces the connections themselves. Construct it before the database
// is opened (a fixture's first base); one at a time in a process.
class SqlStatementCount {
 public:
  SqlStatementCount();
  ~SqlStatementCount();

  SqlStatementCount(const SqlStatementCount&) = delete;
  SqlStatementCount& operator=(const SqlStatementCount&) = delete;

  // The statements run so far whose SQL text holds `text`.
  std::size_t Holding(const std::string& text) const;
};

}  // namespace jexobase::testing
