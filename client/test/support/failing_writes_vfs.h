#pragma once

#include <sqlite3.h>

namespace jexobase::testing {

// A disk that fails writes on cue: for its life it is SQLite's default file
// system, passing everything to the one it replaced, except that once armed
// the writes to files of the given kind (SQLITE_OPEN_MAIN_DB,
// SQLITE_OPEN_MAIN_JOURNAL) from the `first`-th on fail with SQLITE_FULL:
// `count` of them (a passing fault), or all until it is disarmed (a full
// disk). One at a time. Apart from those, it can play another process that
// takes the database files the moment this one lets go of its hold: from
// the next release of a main database file's lock on (lowered or let go),
// every lock of one is refused busy until freed.
class FailingWritesVfs {
 public:
  FailingWritesVfs();
  ~FailingWritesVfs();
  FailingWritesVfs(const FailingWritesVfs&) = delete;
  FailingWritesVfs& operator=(const FailingWritesVfs&) = delete;

  static constexpr int kUntilDisarmed = -1;
  void Arm(int kind, int first, int count);
  void Disarm();
  // The writes refused since armed.
  int Refused() const;

  // From the next time the lock of a main database file is released,
  // lowered or let go, until Free, every lock of one answers SQLITE_BUSY.
  void TakeFilesAtTheNextRelease();
  void Free();

 private:
  sqlite3_vfs vfs_{};
};

}  // namespace jexobase::testing
