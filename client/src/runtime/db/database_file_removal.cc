#include "runtime/db/database_file_removal.h"

#include <filesystem>

#include "core/check_report.h"
#include "runtime/db/file_share.h"

namespace jexobase::db {
namespace {

#ifdef JEXOBASE_OPEN_FILE_REMOVAL_CHECK
constexpr bool kChecked = true;
#else
constexpr bool kChecked = false;
#endif

}  // namespace

FileRemoved RemoveDatabaseFile(const std::string& path, std::error_code& failed) {
  failed.clear();
  const bool closed = FileShare::UnlessOpen(path, [&] { std::filesystem::remove(path, failed); });
  if (!closed) {
    if (kChecked) ReportFailedCheck("a database file still open was to be removed: " + path);
    return FileRemoved::kStillOpen;
  }
  return failed ? FileRemoved::kFailed : FileRemoved::kGone;
}

}  // namespace jexobase::db
