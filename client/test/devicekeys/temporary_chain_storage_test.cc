#include "devicekeys/temporary_chain_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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
#include "support/locked_database_file.h"
#include "support/marker_rows.h"
#include "support/stepped_busy_clock.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {
namespace {

using testing::LockedDatabaseFile;
using testing::Markers;
using testing::ReadFileBytes;
using testing::SteppedBusyClock;
using testing::TempDir;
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
// with what it held. Only a file no key reads is the host's to remove. The
// waits for a held file run on the stepped busy clock.
TEST(TemporaryChainStorageTest, AFileThatDoesNotReadIsNeverTakenAsUnderAnotherKey) {
  const std::string kept = "; it is kept as it is, with the chain tails this device verified: ";
  const std::string busy =
      "; the file is busy: another connection holds it" + kept + "try again once it is released";
  struct Case {
    std::string name;
    // Leaves the file as the case has it, before the open.
    std::function<void(RotatedDevice&, std::optional<LockedDatabaseFile>&)> make;
    // Lets the file read again, after the open.
    std::function<void(RotatedDevice&)> restore;
    // How the open's error ends; empty: the open takes the second key.
    std::string way_out;
    // The sleep of the waits for the file after which its holder lets go.
    int let_go_after_sleeps = 0;
  };
  const auto hold = [](RotatedDevice& d, std::optional<LockedDatabaseFile>& held) {
    held.emplace(d.path, d.second);
  };
  const auto as_it_is = [](RotatedDevice&) {};
  const std::vector<Case> cases = {
      {"under the second key", [](auto&, auto&) {}, as_it_is, ""},
      {"held by another connection throughout", hold, as_it_is, busy},
      // Let go only once a read under each key waited out the busy
      // time-out: a read under the first key after that finds the file
      // under another key.
      {"held until two busy time-outs passed", hold, as_it_is, busy,
       2 * SteppedBusyClock::kTimeOutSleeps},
      {"a directory in the file's place",
       [](RotatedDevice& d, auto&) {
         std::filesystem::rename(d.path, d.path + ".aside");
         std::filesystem::create_directory(d.path);
       },
       [](RotatedDevice& d) {
         std::filesystem::remove(d.path);
         std::filesystem::rename(d.path + ".aside", d.path);
       },
       "; the file cannot be reached or read" + kept + "try again once it reads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RotatedDevice device;
    device.StoreUnderTheSecondKey();

    std::optional<LockedDatabaseFile> held;
    const SteppedBusyClock clock([&](int sleeps) {
      if (c.let_go_after_sleeps != 0 && sleeps > c.let_go_after_sleeps) held.reset();
    });
    c.make(device, held);
    const std::optional<std::string> error = device.OpenError();
    held.reset();
    c.restore(device);

    if (c.way_out.empty()) {
      EXPECT_EQ(error, std::nullopt);
    } else {
      ASSERT_NE(error, std::nullopt);
      EXPECT_EQ(error->rfind("the user's database cannot be opened: ", 0), 0u) << *error;
      EXPECT_TRUE(EndsWith(*error, c.way_out)) << *error;
      EXPECT_EQ(error->find("remove"), std::string::npos) << *error;
    }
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
