#pragma once

#include <filesystem>

namespace jexobase::testing {

// A file that cannot be removed while the object holds it, whoever the tests
// run as: a directory with a file inside stands at its path, so a removal
// fails as one under a read-only directory or a refused permission does.
// Released (or destroyed), only the empty directory stays, which the next
// removal takes.
class UnremovableFile {
 public:
  explicit UnremovableFile(std::filesystem::path path);
  ~UnremovableFile();
  UnremovableFile(const UnremovableFile&) = delete;
  UnremovableFile& operator=(const UnremovableFile&) = delete;

  void Release();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace jexobase::testing
