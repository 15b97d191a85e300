/*
 * Gives database tests scratch directories that clean up after themselves, whole-file byte reads
 * and writes, byte vectors made from text, and a check of which file a path leads to.
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "runtime/db/database_file_removal.h"

namespace jexobase::testing {

// A fresh directory under the system temp directory, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    // The process id keeps concurrent test processes apart, and the counter keeps objects within
    // one process apart.
    path_ = std::filesystem::temp_directory_path() /
            ("jexobase_db_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // An earlier process with the same id may have left this directory behind.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // Taking the error code keeps a failed cleanup from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string, just as an empty file does.
inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

inline std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Whether `file` is the file at `path` now.
inline bool IsTheFileAt(const std::optional<db::DatabaseFile::Identity>& file,
                        const std::string& path) {
  // stat follows symbolic links, so a link counts as the file it leads to.
  struct stat at {};
  return file && ::stat(path.c_str(), &at) == 0 && file->device == at.st_dev &&
         file->inode == at.st_ino;
}

}  // namespace jexobase::testing
