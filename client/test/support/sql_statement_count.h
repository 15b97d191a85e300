#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace jexobase {
class GlobalContext;
namespace db {
class Conn;
}
}  // namespace jexobase

namespace jexobase::testing {

// Counts the statements the user's database connection starts while it is
// alive (not those its triggers run): the test that a path's cost in
// statements stays the same however many records the database holds. One at
// a time per connection; it counts on the connection it began on, whatever
// replaces the user's.
class SqlStatementCount {
 public:
  explicit SqlStatementCount(const GlobalContext& gctx);
  ~SqlStatementCount();

  SqlStatementCount(const SqlStatementCount&) = delete;
  SqlStatementCount& operator=(const SqlStatementCount&) = delete;

  std::uint64_t Count() const { return statements_.size(); }
  // Their text, in order: what to print when two counts differ.
  const std::vector<std::string>& Statements() const { return statements_; }

 private:
  const std::shared_ptr<db::Conn> conn_;
  std::vector<std::string> statements_;
};

}  // namespace jexobase::testing
