#include "support/unremovable_file.h"

#include <fstream>
#include <system_error>
#include <utility>

namespace jexobase::testing {
namespace {

constexpr const char* kHeld = "held";

}  // namespace

UnremovableFile::UnremovableFile(std::filesystem::path path) : path_(std::move(path)) {
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  std::ofstream(path_ / kHeld) << "held";
}

UnremovableFile::~UnremovableFile() { Release(); }

void UnremovableFile::Release() {
  std::error_code ignored;
  std::filesystem::remove(path_ / kHeld, ignored);
}

}  // namespace jexobase::testing
