#include "runtime/db/conn.h"

#include <sqlite3.h>

#include <functional>
#include <gsl/narrow>
#include <gsl/util>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/db/opened_file.h"
#include "runtime/db/test_hook.h"
#include "zududur/cpp/key_types.h"
#include "zududur/cpp/wipers.h"

namespace jexobase::db {
namespace {

// The records hold per-user-key seeds and escrowed device keys, and SQLite
// copies them through buffers of its own: every buffer it frees is to be
// wiped first. The setting is the process's, made on a connection of its
// own so that no user's file is read before its key is set.
void wipeEveryFreedDatabaseBuffer() {
  static std::once_flag set;
  std::call_once(set, [] {
    internal::sqlite3* raw = nullptr;
    int rc = sqlite3_open(":memory:", &raw);
    const std::unique_ptr<internal::sqlite3, internal::ConnDeleter> db(raw);
    if (rc == SQLITE_OK) {
      rc = sqlite3_exec(db.get(), "PRAGMA cipher_memory_security = ON", nullptr, nullptr, nullptr);
    }
    // Thrown, it leaves the setting to be made again by the next opening.
    if (rc != SQLITE_OK) throw Error("Sqlite memory security", rc);
  });
}

TestHook<const std::string&>& openHook() {
  // Never destroyed: a connection may open during the process's exit.
  static TestHook<const std::string&>* const instance = new TestHook<const std::string&>;
  return *instance;
}

bool operator==(const DatabaseFile::Identity& one, const DatabaseFile::Identity& other) {
  return one.device == other.device && one.inode == other.inode;
}

// `waits_on`: the busy time-out a statement on the handle draws on as it
// waits for another connection's lock; none: it fails busy at once.
// `file`, for a file on disk: the file the handle is to be of, or none,
// for the file SQLite opens at `path`, which it is then set to. SQLite opens
// a name, and the file it opened is told by its own descriptor
// (OpenedFile), whatever the name leads to by then: a handle of any other
// file than the one told, or of one that cannot be told, fails the open.
std::unique_ptr<internal::sqlite3, internal::ConnDeleter> Open(
    const char* path, const std::vector<uint8_t>& key, internal::BusyTimeOut* waits_on,
    std::optional<DatabaseFile::Identity>* file) {
  if (path == nullptr) throw Error("Sqlite open", SQLITE_MISUSE);
  // SQLite's first initialisation sets its mutexes up reading and writing
  // its settings unguarded: two first opens on two threads at once race on
  // them. Done once for the process, before any open.
  static std::once_flag initialized;
  std::call_once(initialized, [] {
    const int rc = sqlite3_initialize();
    if (rc != SQLITE_OK) throw Error("Sqlite initialize", rc);
  });
  wipeEveryFreedDatabaseBuffer();
  openHook().Reach(path);
  internal::sqlite3* raw = nullptr;
  std::optional<DatabaseFile::Identity> opened;
  // Refused when a link is on the way: a name fixed at the connection's
  // open has none, and one there since leads to another file. Never made
  // here: a connection's file is made once, as it first opens
  // (Conn::openingOf), and every open after that (a rekey's fresh reads, a
  // handle opened again) is of a file that must be there. One removed
  // behind the library's back fails the open, rather than coming back
  // empty, under any key, in place of the rows it held.
  int open_rc = SQLITE_OK;
  std::unique_ptr<internal::sqlite3, internal::ConnDeleter> db;
  {
    const internal::OpenedFile watched;
    open_rc = sqlite3_open_v2(path, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    // Owned from here on, so that every failure below closes the handle.
    db.reset(raw);
    if (open_rc == SQLITE_OK && file != nullptr) opened = watched.MainFile(db.get());
  }
  if (open_rc != SQLITE_OK) throw Error("Sqlite open", open_rc);
  if (file != nullptr) {
    if (!opened || (*file && !(*opened == **file))) {
      throw Error("Sqlite open: the file at the name is not the connection's file",
                  SQLITE_CANTOPEN);
    }
    *file = opened;
  }
  const int length = gsl::narrow<int>(key.size());
  const int key_rc = sqlite3_key(db.get(), key.data(), length);
  if (key_rc != SQLITE_OK) throw Error("Sqlite key", key_rc);
  if (waits_on != nullptr) internal::WaitWhenBusy(db.get(), waits_on);
  return db;
}

// Hands the text of every statement `db` starts to `each`.
void traceInto(internal::sqlite3* db, std::function<void(const char*)>* each) {
  sqlite3_trace_v2(
      db, SQLITE_TRACE_STMT,
      [](unsigned, void* each, void*, void* sql) {
        const char* text = static_cast<const char*>(sql);
        // A trigger's statements come as a comment naming the trigger.
        if (text != nullptr && text[0] == '-' && text[1] == '-') return 0;
        (*static_cast<std::function<void(const char*)>*>(each))(text);
        return 0;
      },
      each);
}

// What a fresh connection keyed with `key` makes of the file at `path`: OK
// when it reads, SQLITE_NOTADB when the file is under another key, or the
// error that kept it from telling (busy past the time-out `waits_on`, or at
// once without it; unreachable).
int readsUnder(const DatabaseFile& file, const std::vector<uint8_t>& key,
               internal::BusyTimeOut* waits_on) {
  try {
    std::optional<DatabaseFile::Identity> opened = file.opened;
    const auto probe = Open(file.name.c_str(), key, waits_on, &opened);
    return sqlite3_exec(probe.get(), "SELECT 1 FROM sqlite_master;", nullptr, nullptr, nullptr);
  } catch (const Error& e) {
    return e.get_rc();
  }
}

}  // namespace

void SetOpenHookForTests(std::function<void(const std::string& name)> hook) {
  openHook().Set(std::move(hook));
}

void Conn::TraceStatements(std::function<void(const char* sql)> each) {
  const std::lock_guard<OrderedMutex> lock(owner());
  unhook();
  trace_.reset();
  if (each) trace_ = std::make_unique<std::function<void(const char*)>>(std::move(each));
  hookIn();
}

void Conn::ForgetAnnex() const {
  const std::lock_guard<std::mutex> lock(annex_mutex_);
  annex_.reset();
}

Conn::Opening Conn::openingOf(const char* path) {
  if (path == nullptr || *path == '\0' || std::string_view(path) == ":memory:") {
    return {DatabaseFile{}, FileShare::Of("")};
  }
  // Named once, here: everything the connection does with its file goes by
  // this name from now on.
  Opening opening{DatabaseFile{DatabaseFileName(path)}, nullptr};
  opening.share = FileShare::Of(opening.file.name);
  opening.file.made = MakeUnlessThere(opening.file.name);
  return opening;
}

Conn::Conn(const char* path, const std::vector<uint8_t>& key) : Conn(openingOf(path), path, key) {}

// The file the open takes is fixed as SQLite opened it (Open): a removal
// spares it by that whatever it is named later.
Conn::Conn(Opening&& opening, const char* path, const std::vector<uint8_t>& key)
    : ConnBase(opening.file.name.empty()
                   ? Open(path, key, nullptr, nullptr)
                   : Open(opening.file.name.c_str(), key, nullptr, &opening.file.opened),
               [&opening](internal::sqlite3*) { return opening.share; }),
      key_(key),
      file_(opening.file) {
  hookIn();
  const std::lock_guard<OrderedMutex> lock(owner());
  settleWith([this] { settle(); });
}

internal::BusyTimeOut* Conn::waitsOn() const { return waits_ ? &busyTimeOut() : nullptr; }

void Conn::hookIn() const {
  if (handle() == nullptr) return;
  if (waits_) internal::WaitWhenBusy(handle(), &busyTimeOut());
  // Whatever statement undoes rows, the rows it undid may be in the annex:
  // one that ends a transaction by undoing it (a failed batch's ROLLBACK,
  // or SQLite's own on an error) calls the rollback hook; ROLLBACK TO a
  // savepoint calls none, and is seen as it is prepared, before it runs.
  sqlite3_rollback_hook(
      handle(), [](void* conn) { static_cast<const Conn*>(conn)->ForgetAnnex(); }, self());
  sqlite3_set_authorizer(
      handle(),
      [](void* conn, int action, const char* operation, const char*, const char*, const char*) {
        if (action == SQLITE_SAVEPOINT && operation != nullptr &&
            std::string_view(operation) == "ROLLBACK") {
          static_cast<const Conn*>(conn)->ForgetAnnex();
        }
        return SQLITE_OK;
      },
      self());
  if (trace_) traceInto(handle(), trace_.get());
}

void Conn::unhook() const {
  if (handle() == nullptr) return;
  sqlite3_trace_v2(handle(), 0, nullptr, nullptr);
  sqlite3_rollback_hook(handle(), nullptr, nullptr);
  sqlite3_set_authorizer(handle(), nullptr, nullptr);
}

Conn::~Conn() {
  // The handle outlives this Conn while rows read through it live: nothing
  // of this Conn may be called back after it.
  const std::lock_guard<OrderedMutex> lock(owner());
  const jexobox::util::BytesWiper wipe_key{&key_};
  // The rows of a read that outlive it step on where the key was settled;
  // gone undecided, it has given up its handle and ended them already.
  settleWith(nullptr);
  unhook();
  if (undecided_key_) {
    const jexobox::util::BytesWiper wipe_undecided{&*undecided_key_};
  }
}

void Conn::WithoutWaiting(const std::function<void()>& statements) const {
  const std::lock_guard<OrderedMutex> lock(owner());
  // The fresh reads that settle a rekey, and a handle opened again under
  // the old key, fail busy at once too.
  const bool waited = std::exchange(waits_, false);
  if (handle() != nullptr) sqlite3_busy_handler(handle(), nullptr, nullptr);
  const auto waiting = gsl::finally([this, waited] {
    waits_ = waited;
    if (waited && handle() != nullptr) internal::WaitWhenBusy(handle(), &busyTimeOut());
  });
  statements();
}

Conn::Rewrite Conn::checkRewrite() const {
  const std::vector<uint8_t>& key = *undecided_key_;
  Rewrite rewrite = Rewrite::kTook;
  if (!file_.name.empty()) {
    const int under_new = readsUnder(file_, key, waitsOn());
    if (under_new == SQLITE_NOTADB) {
      rewrite = Rewrite::kFailed;
    } else if (under_new != SQLITE_OK) {
      // Unreadable under the new key for another reason: the old key tells.
      // A fresh read fails otherwise than busy only while it has a journal
      // to roll back that it cannot write (a full disk): one the rewrite
      // left.
      const int under_old = readsUnder(file_, key_, waitsOn());
      if (under_old == SQLITE_NOTADB) {
        rewrite = Rewrite::kTook;
      } else if (Error("Sqlite rekey check", under_old).IsBusy()) {
        rewrite = Rewrite::kUnchecked;
      } else {
        rewrite = Rewrite::kFailed;
      }
    }
  }
  return rewrite;
}

Conn::Rewrite Conn::settleRewrite() const {
  Rewrite rewrite = checkRewrite();
  if (rewrite == Rewrite::kUnchecked && handle() != nullptr) {
    // The handle may be what keeps the fresh reads out: a read held through
    // it, or a lock of the file a rewrite that failed part way leaves it
    // holding for as long as it is open. Its keys may be astray: it is given
    // up, and the file read again within what is left of the time-out.
    replaceHandle(nullptr);
    rewrite = checkRewrite();
  }
  if (rewrite == Rewrite::kUnchecked) return rewrite;
  if (rewrite == Rewrite::kFailed) replaceHandle(nullptr);
  // Undecided until a handle reads under the key told: an opening that
  // fails leaves it to the next statement.
  if (handle() == nullptr) openUnder(rewrite == Rewrite::kTook ? *undecided_key_ : key_);
  std::vector<uint8_t> replaced = std::move(*undecided_key_);
  undecided_key_.reset();
  if (rewrite == Rewrite::kTook) std::swap(replaced, key_);
  // The key given up on is wiped as it goes.
  const jexobox::util::BytesWiper wipe_replaced{&replaced};
  return rewrite;
}

void Conn::settle() const {
  if (undecided_key_ && settleRewrite() == Rewrite::kUnchecked) {
    throw Error(
        "Sqlite: the database's key is not settled: the file was busy at every read since its "
        "rekey",
        SQLITE_BUSY);
  }
}

void Conn::replaceHandle(Handle db) const {
  unhook();
  ConnBase::replaceHandle(std::move(db));
  hookIn();
}

void Conn::openUnder(const std::vector<uint8_t>& key) const {
  std::optional<DatabaseFile::Identity> opened = file_.opened;
  replaceHandle(Open(file_.name.c_str(), key, nullptr, &opened));
  ForgetAnnex();
}

void Conn::confirmUnder(const std::vector<uint8_t>& key) const {
  // Another connection of the file may have rekeyed it since this one last
  // read: only a fresh read, which takes no write lock, says the file is
  // still under the key this connection holds.
  if (file_.name.empty()) return;
  const int rc = readsUnder(file_, key, waitsOn());
  if (rc == SQLITE_OK) return;
  throw Error(rc == SQLITE_NOTADB
                  ? "Sqlite rekey: another connection put the database under another key"
                  : "Sqlite rekey: the database could not be read to confirm its key",
              rc);
}

bool Conn::Under(const std::vector<uint8_t>& key) const {
  return key.size() == key_.size() &&
         jexobox::util::constant_time_equal(key.data(), key_.data(), key.size());
}

void Conn::Rekey(const std::vector<uint8_t>& key) {
  const std::lock_guard<OrderedMutex> lock(owner());
  // The whole rekey is one statement with one busy time-out: the reads that
  // settle a key an earlier rekey left undecided, the wait for the file, and
  // the reads that tell whether the rewrite took. That key is settled
  // first, so that the file is known to be under key_ (busy throws, as for
  // any statement).
  (void)startStatement();
  if (Under(key)) {
    confirmUnder(key);
    return;
  }
  // SQLCipher's rekey reports success whatever became of its rewrite, and
  // one that could not take the file's write lock (another connection
  // writing) leaves this connection writing new pages under the new key
  // beside the old pages under the old one: a file no key reads. So the
  // file is taken for this connection alone first (readers gone too, so
  // that its commit finds none), waiting as any write does, and the
  // rewrite runs inside that transaction and commits it.
  internal::StmtPtr(handle(), "BEGIN EXCLUSIVE;").step_row_or_done();
  {
    // The rewrite committed or rolled back the file's transaction; this
    // ends the statement-level one, whatever the rewrite threw.
    const auto end =
        gsl::finally([this] { sqlite3_exec(handle(), "COMMIT;", nullptr, nullptr, nullptr); });
    const int rc = sqlite3_rekey(handle(), key.data(), gsl::narrow<int>(key.size()));
    if (rc != SQLITE_OK) throw Error("Sqlite rekey", rc);
  }
  // A rewrite that failed part way with the lock held (an I/O error, a full
  // disk) rolled back, or left a journal that rolls it back, and still
  // reported success: the file is under the old key, and the handle's keys
  // are astray (writing under the new key, and reading under it too when
  // the failure came at its commit). Only a fresh read of the file tells.
  undecided_key_ = key;
  switch (settleRewrite()) {
    case Rewrite::kTook:
      return;
    case Rewrite::kFailed:
      throw Error(
          "Sqlite rekey: the rewrite did not complete and the database stays under its old key",
          SQLITE_IOERR);
    case Rewrite::kUnchecked:
      throw Error(
          "Sqlite rekey: the rewrite could not be checked; the file reads under the old key or "
          "the new one, and the connection settles which as its next statement starts",
          SQLITE_BUSY);
  }
}

}  // namespace jexobase::db
