#include "support/open_file_count.h"

#include <filesystem>

namespace jexobase::testing {

std::size_t OpenFileCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  // The iterator's own descriptor on the directory is among the entries.
  return count - 1;
}

}  // namespace jexobase::testing
