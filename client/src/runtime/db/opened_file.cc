#include "runtime/db/opened_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/db/error.h"

namespace jexobase::db::internal {
namespace {

thread_local OpenedFile* t_opening = nullptr;

// The unix VFS's least descriptor for a file (SQLITE_MINIMUM_FILE_DESCRIPTOR,
// kept at its default): those of the standard streams are never taken.
constexpr int kFirstDescriptorUsed = 3;

using OpenCall = int (*)(const char* name, int flags, int mode);
using FstatCall = int (*)(int fd, struct stat* buffer);
// What SQLite called before the hooks went in; set once, before any open.
OpenCall g_open = nullptr;
FstatCall g_fstat = nullptr;

int openNoted(const char* name, int flags, int mode) {
  const int fd = g_open(name, flags, mode);
  if (fd >= 0 && t_opening != nullptr) t_opening->Opened(name, fd);
  return fd;
}

int fstatNoted(int fd, struct stat* buffer) {
  const int rc = g_fstat(fd, buffer);
  if (rc == 0 && t_opening != nullptr) t_opening->Filed(fd);
  return rc;
}

// The unix VFS's system calls are the process's and not guarded: they are
// replaced once, before the first database file opens, and never again.
void hookSQLitesOpens() {
  static std::once_flag hooked;
  std::call_once(hooked, [] {
    sqlite3_vfs* const vfs = sqlite3_vfs_find("unix");
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xGetSystemCall == nullptr) {
      throw Error("Sqlite open: no system calls to watch the open by", SQLITE_CANTOPEN);
    }
    const auto open = reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open"));
    const auto fstat = reinterpret_cast<FstatCall>(vfs->xGetSystemCall(vfs, "fstat"));
    if (open == nullptr || fstat == nullptr) {
      throw Error("Sqlite open: no system calls to watch the open by", SQLITE_CANTOPEN);
    }
    g_open = open;
    g_fstat = fstat;
    if (vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&openNoted)) !=
            SQLITE_OK ||
        vfs->xSetSystemCall(vfs, "fstat", reinterpret_cast<sqlite3_syscall_ptr>(&fstatNoted)) !=
            SQLITE_OK) {
      vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(open));
      throw Error("Sqlite open: no system calls to watch the open by", SQLITE_CANTOPEN);
    }
  });
}

}  // namespace

OpenedFile::OpenedFile() : outer_(t_opening) {
  hookSQLitesOpens();
  t_opening = this;
}

OpenedFile::~OpenedFile() { t_opening = outer_; }

// Inside SQLite's C frames nothing may be thrown: a note that cannot be
// kept leaves the file untold.
void OpenedFile::Opened(const char* name, int fd) noexcept {
  // SQLite closes a descriptor below the first it accepts at once, and opens
  // again: that one is never the file's.
  if (fd < kFirstDescriptorUsed) return;
  try {
    opened_.push_back({name, fd});
  } catch (...) {
    lost_ = true;
  }
}

void OpenedFile::Filed(int fd) noexcept {
  try {
    filed_.push_back(fd);
  } catch (...) {
    lost_ = true;
  }
}

std::optional<DatabaseFile::Identity> OpenedFile::MainFile(sqlite3* db) const {
  const char* const main = sqlite3_db_filename(db, "main");
  if (lost_ || main == nullptr || *main == '\0') return std::nullopt;
  std::vector<int> descriptors = filed_;
  for (const Open& open : opened_) {
    if (open.name == main) descriptors.push_back(open.fd);
  }
  std::sort(descriptors.begin(), descriptors.end());
  descriptors.erase(std::unique(descriptors.begin(), descriptors.end()), descriptors.end());
  if (descriptors.size() != 1) return std::nullopt;
  // SQLite's handle holds the descriptor open: it is still of that file.
  // The file is held beyond the handle by a path-only descriptor opened
  // through SQLite's own (never through the name).
  struct stat opened {};
  struct stat named {};
  if (g_fstat(descriptors.front(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
  const std::string own = "/proc/self/fd/" + std::to_string(descriptors.front());
  const int fd = ::open(own.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::shared_ptr<const void> held(nullptr, [fd](const void*) { ::close(fd); });
  if (g_fstat(fd, &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return std::nullopt;
  }
  return DatabaseFile::Identity{opened.st_dev, opened.st_ino, std::move(held)};
}

}  // namespace jexobase::db::internal
