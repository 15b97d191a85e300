#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ordered_mutex.h"
#include "runtime/db/busy_time_out.h"
#include "runtime/db/database_file_removal.h"
#include "runtime/db/file_share.h"
#include "runtime/db/held_read.h"
#include "runtime/db/row.h"
#include "runtime/db/stmt.h"
#include "runtime/db/stmt_ptr.h"

namespace jexobase::db {
namespace internal {

// A handle whose statements are still open (the rows of a read that
// outlive the connection) closes as the last of them is finalised.
struct ConnDeleter {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};

// The handle and its owner lock, shared by the connection and by every Row
// and Rows read through it. The last of them to go closes the handle, so the
// rows of a read through a connection another thread has since replaced (a
// sign-out) still step a live handle under a live lock.
template <typename Handle>
struct ConnLink {
  template <typename ShareOf>
  ConnLink(Handle handle, const ShareOf& share_of) : db(std::move(handle)) {
    file = share_of(db.get());
  }

  // The file's share (FileShare), held as long as the handle: declared
  // first, so that it goes only once the handle has closed, and the file
  // counts as open (RemoveDatabaseFile) until then.
  std::shared_ptr<FileShare> file;
  Handle db;
  OrderedMutex owner{LockRank::kDBConnection};
  // What the waits of the statement under way draw on, kept under the owner
  // lock; its handles' busy handler holds its address.
  internal::BusyTimeOut busy;
  // The reads callers hold through the handle, under the owner lock.
  HeldReads held;
  // Set by the connection for its life, under the owner lock: what settles
  // a key a rekey left undecided before a statement runs, throwing when it
  // cannot.
  std::function<void()> settle;

  // Holding the owner lock: a statement starts, or a later step of a read's
  // rows, the one place each passes. It waits within a busy time-out of its
  // own and runs only once the key is settled, on the handle answered.
  sqlite3* StartStatement() {
    busy.Start();
    if (settle) settle();
    return db.get();
  }
};

// The statement helpers over a connection handle. The connection is shared
// by every component of a user and used from any thread. Each statement runs
// under the owner lock, which a write batch holds for its whole length: the
// statements of other threads wait for the batch instead of joining it.
template <typename Handle>
class ConnBase {
 public:
  ConnBase(const ConnBase&) = delete;
  ConnBase& operator=(const ConnBase&) = delete;

  template <typename... Args>
  Result Exec(const std::string& sql, const Args&... args) const {
    return statement(sql).Exec(args...);
  }

  template <typename... Args>
  Row QueryRow(const std::string& sql, const Args&... args) const {
    return statement(sql).QueryRow(args...);
  }

  template <typename... Args>
  Rows Query(const std::string& sql, const Args&... args) const {
    return statement(sql).Query(args...);
  }

  // Keeps the statements of every other thread out until it is released.
  std::unique_lock<OrderedMutex> Own() const { return std::unique_lock<OrderedMutex>(owner()); }

 protected:
  ~ConnBase() = default;

  // `share_of` names the share of the file behind the opened handle.
  template <typename ShareOf>
  ConnBase(Handle db, const ShareOf& share_of)
      : link_(std::make_shared<ConnLink<Handle>>(std::move(db), share_of)) {}

  sqlite3* handle() const { return link_->db.get(); }
  // Holding the owner lock: ConnLink::StartStatement.
  sqlite3* startStatement() const { return link_->StartStatement(); }
  // Holding the owner lock: what settles the key before each statement
  // (ConnLink::settle).
  void settleWith(std::function<void()> settle) const { link_->settle = std::move(settle); }
  // Holding the owner lock: the statements from here on run on `db` (none,
  // when null). A handle given up may hold keys a failed rewrite left astray,
  // or a lock of the file it will not let go of while it is open: the reads
  // callers still hold on it end, so that it closes at once.
  void replaceHandle(Handle db) const {
    link_->held.EndAll();
    link_->db = std::move(db);
  }
  OrderedMutex& owner() const { return link_->owner; }
  BusyTimeOut& busyTimeOut() const { return link_->busy; }
  const std::shared_ptr<FileShare>& file() const { return link_->file; }

 private:
  // The owner lock it holds keeps the whole link, handle included, alive;
  // it starts each statement, and each step of its rows, under that lock.
  Stmt statement(const std::string& sql) const {
    return Stmt(
        sql, [link = link_.get()] { return link->StartStatement(); },
        std::shared_ptr<OrderedMutex>(link_, &link_->owner),
        std::shared_ptr<HeldReads>(link_, &link_->held));
  }

  const std::shared_ptr<ConnLink<Handle>> link_;
};

}  // namespace internal

// Called on the opening thread with the name of each file SQLite is about to
// open, after its making; empty removes it.
void SetOpenHookForTests(std::function<void(const std::string& name)> hook);

// An open SQLCipher database, keyed at opening. The key bytes are handed to
// SQLCipher as its passphrase; a copy is kept, wiped when it goes, so that a
// rekey that fails part way can put the connection back under the key that
// reads the file.
class Conn final
    : public internal::ConnBase<std::unique_ptr<internal::sqlite3, internal::ConnDeleter>> {
  using Handle = std::unique_ptr<internal::sqlite3, internal::ConnDeleter>;

 public:
  // Opens path read-write, making the file when missing, keys it and sets
  // a busy timeout of 5000 ms. Failures throw Error "Sqlite open" or
  // "Sqlite key"; nothing is left open then. A wrong key shows only at the
  // first read, as SQLITE_NOTADB. The file is the one SQLite opened at
  // `path`, as its own descriptor tells it (File), whatever the name leads to
  // since; one that cannot be told fails the open. Every later open of the
  // connection's (a rekey's checks, a handle opened again) is of that name,
  // never through a link: a path led elsewhere since leads it nowhere else.
  // Such an open fails ("Sqlite open", SQLITE_CANTOPEN) when SQLite's
  // descriptor is of another file than the one it first opened, or of one
  // that cannot be told.
  Conn(const char* path, const std::vector<uint8_t>& key);
  ~Conn();

  // The file this connection opened, as its open fixed it: its name (empty
  // for a database in memory), its making, and the file SQLite opened.
  const DatabaseFile& File() const { return file_; }

  // Runs `statements` holding the connection (other threads' statements
  // wait for them) with the busy time-out off: a statement that finds the
  // file locked by another connection fails at once with SQLITE_BUSY
  // instead of waiting it out. For a write that may be left for later,
  // made under a lock that other loads wait for.
  void WithoutWaiting(const std::function<void()>& statements) const;

  // Re-encrypts the open database under a new key, in an exclusive
  // transaction of its own: a file another connection reads or writes past
  // the busy time-out, or a transaction already open here, throws Error and
  // leaves the connection open under the old key. So does a rewrite that
  // fails part way (an I/O error, a full disk): the file then reads under the
  // old key alone, and the connection goes on reading and writing under it.
  // When the file is busy at every fresh read that would tell whether the
  // rewrite took, the rekey throws a busy Error saying it could not be
  // checked: the file is under the old key or the new one, and the
  // connection keeps both until a fresh read tells, trying again as each of
  // its statements (a later rekey's too) starts; until then each fails
  // busy and none runs on the handle, whose keys may be astray. A rekey to
  // the key the file is known to be under (such a key settled first)
  // rewrites nothing.
  void Rekey(const std::vector<uint8_t>& key);

  // Calls `each` with the text of every statement the connection starts
  // (not those its triggers run) until it is called with nothing: the
  // measure of how many statements a path costs.
  void TraceStatements(std::function<void(const char* sql)> each);

  // What a layer above keeps in memory of this connection's rows (an index
  // kept in step with them): made on first use, the same T on every call,
  // and gone with the connection, so it never outlives the rows it
  // describes. Every rollback on the connection drops it, as it may have
  // undone rows the annex took in.
  template <typename T>
  std::shared_ptr<T> Annex() const {
    const std::lock_guard<std::mutex> lock(annex_mutex_);
    if (!annex_) annex_ = std::make_shared<T>();
    return std::static_pointer_cast<T>(annex_);
  }

  // What every connection of the process to this database file shares
  // (FileShare): the same T through each of them while one is open. A
  // database in memory shares it with nothing.
  template <typename T>
  std::shared_ptr<T> PerFile() const {
    return file()->Get<T>(file());
  }

 private:
  // The file's share, taken before its making and its opening, so that no
  // removal (RemoveDatabaseFile) finds the file closed while it opens.
  struct Opening {
    DatabaseFile file;
    std::shared_ptr<FileShare> share;
  };
  static Opening openingOf(const char* path);
  Conn(Opening&& opening, const char* path, const std::vector<uint8_t>& key);
  void ForgetAnnex() const;
  // Holding the owner lock: whether `key` is the one this connection holds
  // (key_).
  bool Under(const std::vector<uint8_t>& key) const;
  // Holding the owner lock: a fresh read of the file under `key` (key_),
  // which another connection may have rekeyed; throws unless it reads.
  void confirmUnder(const std::vector<uint8_t>& key) const;

  // Holding the owner lock, as a statement starts (ConnLink::settle):
  // settles a key a rekey left undecided, within the busy time-out of the
  // statement under way; throws busy, the statement not to run, while no
  // fresh read can tell.
  void settle() const;
  // What a handle's waits for another connection's lock draw on: the
  // statement's busy time-out; none while it does not wait.
  internal::BusyTimeOut* waitsOn() const;
  // What became of the rewrite under the key a rekey left undecided.
  enum class Rewrite { kTook, kFailed, kUnchecked };
  // Reads the file afresh under the undecided key and, when that cannot
  // tell, under the old key.
  Rewrite checkRewrite() const;
  // Takes on the key the file reads under (checkRewrite), opening it again
  // under the old key in place of a handle whose keys a failed rewrite left
  // astray. Unchecked, both keys stay and the connection holds no handle.
  Rewrite settleRewrite() const;
  // Holding the owner lock: the handle the connection runs on from here on
  // (none, while a rekey is undecided), its hooks moved to it.
  void replaceHandle(Handle db) const;
  void openUnder(const std::vector<uint8_t>& key) const;
  // What this connection hooks into its handle, and their removal.
  void hookIn() const;
  // SQLite hands its hooks their data as void*; they read it as const Conn.
  void* self() const { return const_cast<Conn*>(this); }
  void unhook() const;

  // The key the file reads under, and the one a rekey may have put it
  // under while no fresh read could tell; kept under the owner lock, and
  // settled as a statement starts.
  mutable std::vector<uint8_t> key_;
  mutable std::optional<std::vector<uint8_t>> undecided_key_;
  // The file opened; no name for a database in memory.
  const DatabaseFile file_;
  // Whether its statements wait out another connection's lock (all but
  // those run WithoutWaiting); kept under the owner lock.
  mutable bool waits_ = true;
  std::unique_ptr<std::function<void(const char*)>> trace_;
  mutable std::mutex annex_mutex_;
  mutable std::shared_ptr<void> annex_;
};

}  // namespace jexobase::db
