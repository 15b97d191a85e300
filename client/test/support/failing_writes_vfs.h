#pragma once

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <vector>

namespace jexobase::db {
class Conn;
}

namespace jexobase::testing {

// A disk that fails writes on cue: for its life it is SQLite's default file
// system, passing everything to the one it replaced, except that once armed
// one step of files of the given kind (SQLITE_OPEN_MAIN_DB,
// SQLITE_OPEN_MAIN_JOURNAL) fails from its `first`-th on: a write with
// SQLITE_FULL, a sync with an I/O error, or a journal's deletion (the
// commit point of a rollback journal) with an I/O error; `count` of them (a
// passing fault), or all until it is disarmed (a full or failing disk). One
// at a time. Apart from those, it can play another process that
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
  enum class Step { kWrite, kSync, kDelete };
  // One step of one kind of file that can be refused.
  struct Refusal {
    const char* name;
    int kind;
    Step step;
  };
  // Each step a write of a rollback journal can fail at: the journal's
  // write, the file's, a sync of either, the journal's deletion.
  static const std::vector<Refusal>& EveryRefusal();
  void Arm(int kind, int first, int count, Step step = Step::kWrite);
  // Armed as the next commit `conn` makes starts, its first `step` on: what
  // that commit writes fails, and nothing before it. The commit of a COMMIT
  // statement, or of a rekey's rewrite, which runs inside the rekey and
  // starts at the journal's first sync.
  void ArmAtTheNextCommitOf(std::shared_ptr<db::Conn> conn, int kind, int count, Step step);
  void Disarm();
  // The writes refused since armed.
  int Refused() const;

  // From the next time the lock of a main database file is released,
  // lowered or let go, until Free, every lock of one answers SQLITE_BUSY.
  void TakeFilesAtTheNextRelease();
  void Free();

  // Runs `then` once, right after the next main database file a connection
  // opened is closed, on the closing thread: another process acting between
  // one connection's close and the next one's open. Empty: nothing runs.
  void AtTheNextCloseOfADatabase(std::function<void()> then);

 private:
  sqlite3_vfs vfs_{};
  // The connection whose statements ArmAtTheNextCommitOf watches.
  std::shared_ptr<db::Conn> committing_;
};

}  // namespace jexobase::testing
