#include "support/locked_database_file.h"

#include <gsl/util>
#include <vector>

#include "runtime/db/user_db.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::testing {
namespace {

db::Conn Open(const std::string& path, const DeviceKey& device_key) {
  std::vector<uint8_t> key = db::UserDBKey(device_key);
  const auto wiped = gsl::finally([&key] { jexobox::util::wipe_bytes(key.data(), key.size()); });
  return db::Conn(path.c_str(), key);
}

}  // namespace

LockedDatabaseFile::LockedDatabaseFile(const std::string& path, const DeviceKey& device_key,
                                       Hold hold)
    : holder_(Open(path, device_key)) {
  holder_.Exec(hold == Hold::kExclusiveLock ? "BEGIN EXCLUSIVE;" : "BEGIN IMMEDIATE;");
}

LockedDatabaseFile::~LockedDatabaseFile() {
  try {
    holder_.Exec("COMMIT;");
  } catch (...) {
    // Closing the connection ends the transaction all the same.
  }
}

}  // namespace jexobase::testing
