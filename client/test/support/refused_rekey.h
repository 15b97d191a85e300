#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_key_server.h"
#include "support/locked_database_file.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

// The next rotation's rekey of the user's `file` is refused: once its link
// is posted (the rotation's own load before it writes to the file),
// `locked` holds the file's write lock, under whichever of `keys` (those
// the device's record names as the rotation begins) the file reads under,
// until the test resets it.
inline void RefuseTheNextRekeyOf(FakeKeyServer& server, const std::string& file,
                                 std::vector<DeviceKey> keys,
                                 std::optional<LockedDatabaseFile>& locked) {
  server.AfterAnswering("device/rotate", [&locked, file, keys = std::move(keys)] {
    locked.emplace(file, keys, LockedDatabaseFile::Hold::kWriteLock);
  });
}

}  // namespace jexobase::testing
