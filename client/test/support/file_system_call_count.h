#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace jexobase::testing {

// Counts the C library's file-system calls that the calling thread makes on
// the directory `dir` while the object lives (looking a file up, removing
// one, reading the directory's entries), whichever code makes them: the
// test that a path's cost in system calls stays the same however long the
// program has run. The test program defines these functions itself and
// hands each call on to the C library's. One at a time per thread.
class FileSystemCallCount {
 public:
  explicit FileSystemCallCount(std::string dir);
  ~FileSystemCallCount();
  FileSystemCallCount(const FileSystemCallCount&) = delete;
  FileSystemCallCount& operator=(const FileSystemCallCount&) = delete;

  std::size_t Count() const { return calls_.size(); }
  // Each call, as "<function> <path>": what to print when two counts differ.
  const std::vector<std::string>& Calls() const { return calls_; }

  // Called by the interposed functions.
  void Record(const char* function, const char* path);
  bool Covers(const char* path) const;

 private:
  std::string dir_;
  std::vector<std::string> calls_;
};

}  // namespace jexobase::testing
