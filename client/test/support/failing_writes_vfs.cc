#include "support/failing_writes_vfs.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

#include "runtime/db/conn.h"

namespace jexobase::testing {
namespace {

using Step = FailingWritesVfs::Step;

struct Cue {
  sqlite3_vfs* real = nullptr;
  std::atomic<int> kind{0};
  std::atomic<Step> step{Step::kWrite};
  std::atomic<int> first{0};
  std::atomic<int> count{0};
  std::atomic<int> seen{0};
  std::atomic<int> refused{0};
  // Files are taken at the next release, or taken now.
  std::atomic<bool> take_at_release{false};
  std::atomic<bool> taken{false};
  // Armed at the next sync of a journal, with these (kind 0: not waiting).
  std::atomic<int> at_sync_kind{0};
  std::atomic<Step> at_sync_step{Step::kWrite};
  std::atomic<int> at_sync_count{0};
  // Run once right after the next close of a main database file.
  std::mutex at_close_mutex;
  std::function<void()> at_close;
};
Cue g_cue;

// The file as SQLite sees it, the real one's state right after it.
struct File {
  sqlite3_file base;
  int kind;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real(sqlite3_file* f) { return of(f)->real(); }

int xClose(sqlite3_file* f) {
  const int kind = of(f)->kind;
  const int rc = real(f)->pMethods->xClose(real(f));
  if (kind != SQLITE_OPEN_MAIN_DB) return rc;
  std::function<void()> then;
  {
    const std::lock_guard<std::mutex> lock(g_cue.at_close_mutex);
    then = std::exchange(g_cue.at_close, nullptr);
  }
  if (then) then();
  return rc;
}
int xRead(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
  return real(f)->pMethods->xRead(real(f), out, n, at);
}
// Whether the step `step` of a file of kind `kind` is one the cue refuses.
bool refuses(int kind, Step step) {
  const int armed = g_cue.kind.load();
  if (armed == 0 || kind != armed || step != g_cue.step.load()) return false;
  if (++g_cue.seen < g_cue.first.load()) return false;
  const int count = g_cue.count.load();
  if (count != FailingWritesVfs::kUntilDisarmed && g_cue.refused.load() >= count) return false;
  ++g_cue.refused;
  return true;
}

int xWrite(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
  if (refuses(of(f)->kind, Step::kWrite)) return SQLITE_FULL;
  return real(f)->pMethods->xWrite(real(f), in, n, at);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return real(f)->pMethods->xTruncate(real(f), size);
}
void arm(int kind, int first, int count, Step step) {
  g_cue.seen = 0;
  g_cue.refused = 0;
  g_cue.first = first;
  g_cue.count = count;
  g_cue.step = step;
  g_cue.kind = kind;
}

int xSync(sqlite3_file* f, int flags) {
  // A journal's first sync is where a rollback journal's commit starts.
  if (of(f)->kind == SQLITE_OPEN_MAIN_JOURNAL) {
    if (const int kind = g_cue.at_sync_kind.exchange(0); kind != 0) {
      arm(kind, 1, g_cue.at_sync_count.load(), g_cue.at_sync_step.load());
    }
  }
  if (refuses(of(f)->kind, Step::kSync)) return SQLITE_IOERR_FSYNC;
  return real(f)->pMethods->xSync(real(f), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}
int xLock(sqlite3_file* f, int level) {
  if (of(f)->kind == SQLITE_OPEN_MAIN_DB && g_cue.taken.load()) return SQLITE_BUSY;
  return real(f)->pMethods->xLock(real(f), level);
}
int xUnlock(sqlite3_file* f, int level) {
  const int rc = real(f)->pMethods->xUnlock(real(f), level);
  if (of(f)->kind == SQLITE_OPEN_MAIN_DB && g_cue.take_at_release.exchange(false)) {
    g_cue.taken = true;
  }
  return rc;
}
int xCheckReservedLock(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int xSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int xDeviceCharacteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}

// Version 1: no shared memory, so no WAL and no memory map, which the
// library's files do not use.
const sqlite3_io_methods kMethods = {1,
                                     xClose,
                                     xRead,
                                     xWrite,
                                     xTruncate,
                                     xSync,
                                     xFileSize,
                                     xLock,
                                     xUnlock,
                                     xCheckReservedLock,
                                     xFileControl,
                                     xSectorSize,
                                     xDeviceCharacteristics,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};

int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = of(f);
  file->base.pMethods = nullptr;
  file->kind = flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL);
  const int rc = g_cue.real->xOpen(g_cue.real, name, file->real(), flags, out_flags);
  if (rc == SQLITE_OK) file->base.pMethods = &kMethods;
  return rc;
}

// A rollback journal is named after its database, with this ending.
bool namesAJournal(std::string_view name) {
  constexpr std::string_view kEnding = "-journal";
  return name.size() > kEnding.size() && name.substr(name.size() - kEnding.size()) == kEnding;
}

int xDelete(sqlite3_vfs*, const char* name, int sync_dir) {
  if (name != nullptr && namesAJournal(name) && refuses(SQLITE_OPEN_MAIN_JOURNAL, Step::kDelete)) {
    return SQLITE_IOERR_DELETE;
  }
  return g_cue.real->xDelete(g_cue.real, name, sync_dir);
}

}  // namespace

FailingWritesVfs::FailingWritesVfs() {
  // A disk never armed has refused nothing, whatever an earlier one did.
  g_cue.seen = 0;
  g_cue.refused = 0;
  sqlite3_initialize();
  g_cue.real = sqlite3_vfs_find(nullptr);
  vfs_ = *g_cue.real;
  vfs_.szOsFile = static_cast<int>(sizeof(File)) + g_cue.real->szOsFile;
  vfs_.zName = "failing-writes";
  vfs_.pNext = nullptr;
  vfs_.xOpen = xOpen;
  vfs_.xDelete = xDelete;
  sqlite3_vfs_register(&vfs_, 1);
}

FailingWritesVfs::~FailingWritesVfs() {
  Disarm();
  Free();
  AtTheNextCloseOfADatabase(nullptr);
  sqlite3_vfs_unregister(&vfs_);
}

void FailingWritesVfs::Arm(int kind, int first, int count, Step step) {
  arm(kind, first, count, step);
}

void FailingWritesVfs::ArmAtTheNextCommitOf(std::shared_ptr<db::Conn> conn, int kind, int count,
                                            Step step) {
  Disarm();
  committing_ = std::move(conn);
  committing_->TraceStatements([kind, count, step, armed = false](const char* sql) mutable {
    if (armed || sql == nullptr) return;
    const auto starts = [text = std::string_view(sql)](std::string_view with) {
      return text.substr(0, with.size()) == with;
    };
    if (starts("COMMIT")) {
      armed = true;
      arm(kind, 1, count, step);
    } else if (starts("BEGIN EXCLUSIVE")) {
      // A rekey's: its rewrite commits inside the rekey, under no statement
      // of its own, once every page is rewritten.
      armed = true;
      g_cue.at_sync_step = step;
      g_cue.at_sync_count = count;
      g_cue.at_sync_kind = kind;
    }
  });
}

void FailingWritesVfs::Disarm() {
  g_cue.kind = 0;
  g_cue.at_sync_kind = 0;
  if (committing_) std::exchange(committing_, nullptr)->TraceStatements(nullptr);
}

void FailingWritesVfs::TakeFilesAtTheNextRelease() { g_cue.take_at_release = true; }

void FailingWritesVfs::Free() {
  g_cue.take_at_release = false;
  g_cue.taken = false;
}

void FailingWritesVfs::AtTheNextCloseOfADatabase(std::function<void()> then) {
  const std::lock_guard<std::mutex> lock(g_cue.at_close_mutex);
  g_cue.at_close = std::move(then);
}

const std::vector<FailingWritesVfs::Refusal>& FailingWritesVfs::EveryRefusal() {
  static const std::vector<Refusal> every = {
      {"TheJournalsWrite", SQLITE_OPEN_MAIN_JOURNAL, Step::kWrite},
      {"TheFilesWrite", SQLITE_OPEN_MAIN_DB, Step::kWrite},
      {"TheJournalsSync", SQLITE_OPEN_MAIN_JOURNAL, Step::kSync},
      {"TheFilesSync", SQLITE_OPEN_MAIN_DB, Step::kSync},
      {"TheJournalsDeletion", SQLITE_OPEN_MAIN_JOURNAL, Step::kDelete},
  };
  return every;
}

int FailingWritesVfs::Refused() const { return g_cue.refused.load(); }

}  // namespace jexobase::testing
