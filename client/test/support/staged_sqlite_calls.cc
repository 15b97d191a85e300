#include "support/staged_sqlite_calls.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "runtime/db/conn.h"

namespace jexobase::testing {
namespace {

thread_local StagedSQLiteCalls* t_staged = nullptr;

using OpenCall = int (*)(const char*, int, int);
using StatCall = int (*)(const char*, struct stat*);
OpenCall g_open = nullptr;
StatCall g_stat = nullptr;

int stagedOpen(const char* name, int flags, int mode) {
  if (t_staged != nullptr) t_staged->Reach(StagedSQLiteCalls::At::kBeforeOpen, name);
  const int fd = g_open(name, flags, mode);
  if (t_staged != nullptr && fd >= 0) t_staged->Reach(StagedSQLiteCalls::At::kAfterOpen, name);
  return fd;
}

int stagedStat(const char* name, struct stat* buffer) {
  if (t_staged != nullptr) t_staged->Reach(StagedSQLiteCalls::At::kBeforeStat, name);
  const int rc = g_stat(name, buffer);
  if (t_staged != nullptr) t_staged->Reach(StagedSQLiteCalls::At::kAfterStat, name);
  return rc;
}

sqlite3_vfs* unixVfs() {
  sqlite3_vfs* const vfs = sqlite3_vfs_find("unix");
  if (vfs == nullptr) throw std::runtime_error("no unix VFS");
  return vfs;
}

}  // namespace

StagedSQLiteCalls::StagedSQLiteCalls(std::string name, std::function<void(At)> act)
    : name_(std::move(name)), act_(std::move(act)) {
  { const db::Conn first(":memory:", std::vector<uint8_t>(32, 1)); }
  sqlite3_vfs* const vfs = unixVfs();
  g_open = reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open"));
  g_stat = reinterpret_cast<StatCall>(vfs->xGetSystemCall(vfs, "stat"));
  vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&stagedOpen));
  vfs->xSetSystemCall(vfs, "stat", reinterpret_cast<sqlite3_syscall_ptr>(&stagedStat));
  t_staged = this;
}

StagedSQLiteCalls::~StagedSQLiteCalls() {
  t_staged = nullptr;
  sqlite3_vfs* const vfs = unixVfs();
  vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(g_open));
  vfs->xSetSystemCall(vfs, "stat", reinterpret_cast<sqlite3_syscall_ptr>(g_stat));
}

void StagedSQLiteCalls::Reach(At at, const char* name) {
  if (name_ != name) return;
  ++reached_[static_cast<int>(at)];
  // What the act does by name goes to the system as it is.
  StagedSQLiteCalls* const staged = std::exchange(t_staged, nullptr);
  act_(at);
  t_staged = staged;
}

}  // namespace jexobase::testing
