#include "runtime/db/database_file_removal.h"

#include <filesystem>
#include <system_error>

#include "runtime/db/file_share.h"

namespace jexobase::db {

FileRemoved RemoveDatabaseFile(const std::string& path, std::error_code& failed) {
  failed.clear();
  const bool now = FileShare::UnlessOpen(
      path, [&] { std::filesystem::remove(path, failed); },
      [path] {
        // Nobody is left to hear a failure: the caller's later removal finds
        // the file there again.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
      });
  if (!now) return FileRemoved::kStillOpen;
  return failed ? FileRemoved::kFailed : FileRemoved::kGone;
}

bool NothingAt(const std::string& path) {
  std::error_code unknown;
  return std::filesystem::status(path, unknown).type() == std::filesystem::file_type::not_found;
}

}  // namespace jexobase::db
