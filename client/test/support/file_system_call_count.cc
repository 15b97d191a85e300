#include "support/file_system_call_count.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace jexobase::testing {
namespace {

thread_local FileSystemCallCount* t_count = nullptr;

template <typename Function>
Function* real(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

void record(const char* function, const char* path) {
  if (t_count != nullptr && (path == nullptr || t_count->Covers(path))) {
    // The record itself may call none of these functions: no call is
    // counted while one is recorded.
    FileSystemCallCount* const count = std::exchange(t_count, nullptr);
    count->Record(function, path);
    t_count = count;
  }
}

}  // namespace

FileSystemCallCount::FileSystemCallCount(std::string dir) : dir_(std::move(dir)) {
  if (!dir_.empty() && dir_.back() == '/') dir_.pop_back();
  t_count = this;
}

FileSystemCallCount::~FileSystemCallCount() { t_count = nullptr; }

void FileSystemCallCount::Record(const char* function, const char* path) {
  calls_.push_back(std::string(function) + " " + (path != nullptr ? path : "(entries)"));
}

bool FileSystemCallCount::Covers(const char* path) const {
  const std::size_t length = dir_.size();
  return std::strncmp(path, dir_.c_str(), length) == 0 &&
         (path[length] == '\0' || path[length] == '/');
}

}  // namespace jexobase::testing

// The C library's functions as the program sees them: each call is counted,
// then handed on. A directory's entries are read without its path: every
// read on a counting thread counts.
extern "C" {

int remove(const char* path) noexcept {
  jexobase::testing::record("remove", path);
  static auto* const next = jexobase::testing::real<int(const char*)>("remove");
  return next(path);
}

int unlink(const char* path) noexcept {
  jexobase::testing::record("unlink", path);
  static auto* const next = jexobase::testing::real<int(const char*)>("unlink");
  return next(path);
}

int stat(const char* path, struct stat* buffer) noexcept {
  jexobase::testing::record("stat", path);
  static auto* const next = jexobase::testing::real<int(const char*, struct stat*)>("stat");
  return next(path, buffer);
}

int lstat(const char* path, struct stat* buffer) noexcept {
  jexobase::testing::record("lstat", path);
  static auto* const next = jexobase::testing::real<int(const char*, struct stat*)>("lstat");
  return next(path, buffer);
}

struct dirent* readdir(DIR* dir) {
  jexobase::testing::record("readdir", nullptr);
  static auto* const next = jexobase::testing::real<struct dirent*(DIR*)>("readdir");
  return next(dir);
}

}  // extern "C"
