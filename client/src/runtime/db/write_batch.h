#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/ordered_mutex.h"
#include "runtime/db/conn.h"

namespace jexobase {
class GlobalContext;
}

namespace jexobase::db {

// The writes the batch's thread runs on its connection while it lives are
// made durable by one commit instead of one each: for a sequence of writes
// that must not pay a commit apiece. The batch owns the connection for its
// length: the statements of other threads wait for it rather than join it,
// so a failed batch never takes another thread's write down with it. The
// batch keeps the connection it began on; for its thread that connection
// stays the user's (GlobalContext::GetDBConn) until it ends, whatever
// replaces the one the context holds. A scope left by an exception still
// commits what ran before it, as each statement would have alone, so a
// caller orders its writes such that every prefix of them is a state it can
// stand on. A commit that fails is rolled back, so the connection never
// stays inside the batch. Batches do not nest. A lock the thread takes while
// the batch is open must come after the connection (core/ordered_mutex.h);
// the connection of another context is one of those that may not be taken.
class WriteBatch {
 public:
  // Whether taking the write lock waits out another connection's lock of
  // the file (as a write would) or fails at once (Conn::WithoutWaiting).
  enum class Waiting { kUpToTheBusyTimeOut, kNot };
  // Waits for the connection, then takes the database's write lock
  // (db::Error when it cannot). `holder` is the context whose connection it
  // is (GlobalContext::OpenWriteBatch), if any.
  explicit WriteBatch(std::shared_ptr<Conn> conn, const GlobalContext* holder = nullptr,
                      Waiting waiting = Waiting::kUpToTheBusyTimeOut);
  // Left by an exception, commits what was not committed yet; a failure
  // here is rolled back unreported (a callback's too, its commit kept), for
  // the exception says more. Ended with neither Commit nor an exception, it
  // rolls back, as no one would hear of a commit that failed, and nothing
  // waiting for the commit runs; test builds report it as a failed check.
  ~WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // Ends the batch: db::Error when the commit fails.
  void Commit();

  // Runs `then` once the batch's commit took, whether Commit made it or the
  // end of the scope; never when it failed and rolled back. For what counts
  // as stored only once the writes holding it are. Every one runs whatever
  // another throws; Commit then throws the first throw, the writes stored.
  void OnCommitted(std::function<void()> then);

  // The connection of the batch open on the calling thread for `holder`, or
  // null. A batch open for another holder is null too, and in test builds
  // reported as a lock taken out of order: the body of one user's batch
  // that reaches a second user's connection could wait for a thread that
  // waits, inside that user's batch, for the first.
  static std::shared_ptr<Conn> OpenOnThisThreadFor(const GlobalContext* holder);
  // Whether a batch is open on the calling thread, for any holder: what its
  // statements write is stored only once its commit takes.
  static bool AnyOpenOnThisThread() noexcept;

 private:
  const std::shared_ptr<Conn> conn_;
  // Leaves the batch: the thread's batch ends and the connection is let go.
  void end();

  std::unique_lock<OrderedMutex> owned_;
  bool open_ = true;
  // The exceptions on their way as the batch began: more at its end means
  // one leaves its scope.
  const int unwinding_ = std::uncaught_exceptions();
  std::vector<std::function<void()>> on_committed_;
};

}  // namespace jexobase::db
