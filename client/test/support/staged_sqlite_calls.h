#pragma once

#include <functional>
#include <string>

namespace jexobase::testing {

// A host file system changing under SQLite between its own system calls: for
// its life, each call the unix VFS makes on the calling thread (open, stat)
// of the file `name` (as SQLite names it: DatabaseFileName) runs `act` with
// where it is in the call; calls of other threads and of other files pass
// straight through. Installed on top of whatever SQLite calls already (the
// library's own hooks, which it opens a connection first to put in), and
// removed as it goes: one at a time, while no other thread installs any.
class StagedSQLiteCalls {
 public:
  enum class At { kBeforeOpen, kAfterOpen, kBeforeStat, kAfterStat };
  StagedSQLiteCalls(std::string name, std::function<void(At)> act);
  ~StagedSQLiteCalls();
  StagedSQLiteCalls(const StagedSQLiteCalls&) = delete;
  StagedSQLiteCalls& operator=(const StagedSQLiteCalls&) = delete;

  // How many times SQLite reached `at` of the name.
  int Reached(At at) const { return reached_[static_cast<int>(at)]; }

  // Called by the installed calls.
  void Reach(At at, const char* name);

 private:
  const std::string name_;
  const std::function<void(At)> act_;
  int reached_[4] = {};
};

}  // namespace jexobase::testing
