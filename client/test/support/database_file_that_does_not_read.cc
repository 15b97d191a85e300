#include "support/database_file_that_does_not_read.h"

#include <filesystem>
#include <utility>

namespace jexobase::testing {

std::vector<DatabaseFileThatDoesNotRead> DatabaseFilesThatDoNotRead() {
  const std::string kept = "; it is kept as it is, with the chain tails this device verified: ";
  const std::string busy =
      "; the file is busy: another connection holds it" + kept + "try again once it is released";
  const auto hold = [](const std::string& path, const std::vector<DeviceKey>& keys,
                       std::optional<LockedDatabaseFile>& held) { held.emplace(path, keys); };
  const auto as_it_was = [](const std::string&) {};
  const std::string aside = ".aside";
  return {
      {"held_throughout", hold, as_it_was, busy},
      {"held_until_two_busy_time_outs_passed", hold, as_it_was, busy,
       2 * SteppedBusyClock::kTimeOutSleeps},
      {"a_directory_in_its_place",
       [aside](const std::string& path, const std::vector<DeviceKey>&, auto&) {
         std::filesystem::rename(path, path + aside);
         std::filesystem::create_directory(path);
       },
       [aside](const std::string& path) {
         std::filesystem::remove(path);
         std::filesystem::rename(path + aside, path);
       },
       "; the file cannot be reached or read" + kept + "try again once it reads"},
  };
}

UnreadableDatabaseFile::UnreadableDatabaseFile(const DatabaseFileThatDoesNotRead& how,
                                               std::string path, const std::vector<DeviceKey>& keys)
    : how_(how), path_(std::move(path)), clock_([this](int sleeps) {
        if (how_.let_go_after_sleeps != 0 && sleeps > how_.let_go_after_sleeps) held_.reset();
      }) {
  how_.make(path_, keys, held_);
}

UnreadableDatabaseFile::~UnreadableDatabaseFile() { Restore(); }

void UnreadableDatabaseFile::Restore() {
  if (restored_) return;
  restored_ = true;
  held_.reset();
  how_.restore(path_);
}

}  // namespace jexobase::testing
