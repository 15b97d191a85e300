#include "devicekeys/temporary_chain_storage.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/jb_device_id.h"
#include "api/user_id.h"
#include "core/recording_logger.h"
#include "runtime/db/error.h"
#include "runtime/db/user_db.h"
#include "runtime/db_test_support.h"
#include "runtime/global_context.h"
#include "support/database_file_that_does_not_read.h"
#include "support/marker_rows.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {
namespace {

using testing::DatabaseFilesThatDoNotRead;
using testing::DatabaseFileThatDoesNotRead;
using testing::Markers;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::UnreadableDatabaseFile;
using testing::WriteFileBytes;
using testing::WriteMarker;

// A device whose last rotation rekeyed its user's file and stopped before
// its record named the new key alone: the file, holding what the device
// verified, is under the second of the two keys the record names.
struct RotatedDevice {
  RotatedDevice() {
    gctx.SetLog(&log);
    gctx.setUID(UserID("u1"));
    gctx.setJBDeviceID(JBDeviceID("d1"));
    path = db::UserDBFilepath(gctx.UserDBLocationIn(dir.str()));
  }

  void StoreUnderTheSecondKey() {
    WriteMarker(*db::OpenUserDB(gctx.UserDBLocationIn(dir.str()), second, nullptr), "tail");
  }

  // The storage's open over the file as it is: its error, none when it
  // opened.
  std::optional<std::string> OpenError() {
    try {
      const TemporaryChainStorage storage(gctx, dir.str(), {&first, &second});
      return std::nullopt;
    } catch (const db::Error& e) {
      EXPECT_FALSE(gctx.HasDBConn());
      return e.get_error_msg();
    }
  }

  // What the storage opens.
  std::vector<std::string> MarkersOpened() {
    const TemporaryChainStorage storage(gctx, dir.str(), {&first, &second});
    return Markers(*gctx.GetDBConn());
  }

  TempDir dir;
  testing::RecordingLogger log;
  GlobalContext gctx;
  std::string path;
  const DeviceKey first = DeviceKey::KeyGen();
  const DeviceKey second = DeviceKey::KeyGen();
};

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), std::string::npos, end) == 0;
}

// The open's key choice is the open: only a file that reads, under another
// key, moves it on to the next key. A file busy under another connection's
// lock, or one that cannot be read, refuses at once, says so and that the
// open may be tried again, and never advises the removal that would lose
// what the file holds; once it reads, it opens under the key it is under
// with what it held.
TEST(TemporaryChainStorageTest, AFileThatDoesNotReadIsNeverTakenAsUnderAnotherKey) {
  {
    RotatedDevice device;
    device.StoreUnderTheSecondKey();
    EXPECT_EQ(device.OpenError(), std::nullopt);
    EXPECT_EQ(device.MarkersOpened(), std::vector<std::string>{"tail"});
  }
  for (const DatabaseFileThatDoesNotRead& how : DatabaseFilesThatDoNotRead()) {
    SCOPED_TRACE(how.name);
    RotatedDevice device;
    device.StoreUnderTheSecondKey();
    std::optional<std::string> error;
    {
      const UnreadableDatabaseFile unreadable(how, device.path, {device.second});
      error = device.OpenError();
    }
    ASSERT_NE(error, std::nullopt);
    EXPECT_EQ(error->rfind("the user's database cannot be opened: ", 0), 0u) << *error;
    EXPECT_TRUE(EndsWith(*error, how.way_out)) << *error;
    EXPECT_EQ(error->find("remove"), std::string::npos) << *error;
    EXPECT_EQ(device.MarkersOpened(), std::vector<std::string>{"tail"});
  }
}

// A file no key reads (garbled) refuses under every key, is left as it is,
// and is the one the error names for the host to remove.
TEST(TemporaryChainStorageTest, AFileNoKeyReadsNamesItsRemoval) {
  RotatedDevice device;
  WriteFileBytes(device.path, std::string(4096, 'g'));
  const std::optional<std::string> error = device.OpenError();
  ASSERT_NE(error, std::nullopt);
  EXPECT_TRUE(EndsWith(*error, "remove " + device.path + " to start the user over")) << *error;
  EXPECT_EQ(ReadFileBytes(device.path), std::string(4096, 'g'));
}

}  // namespace
}  // namespace jexobase
