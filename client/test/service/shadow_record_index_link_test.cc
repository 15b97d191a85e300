// The index's sweep over a cache directory where one device's file is a
// link to another device's: what a live shadow opened stays, whatever name
// reached it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/shadow_records.pb.h"
#include "core/context.h"
#include "core/protocol_constants.h"
#include "runtime/db/conn.h"
#include "runtime/db/database_file_removal.h"
#include "runtime/db/user_db.h"
#include "runtime/db_test_support.h"
#include "runtime/task_input.h"
#include "service/shadow_record_index.h"
#include "service/stored_devices_in_use.h"
#include "support/in_memory_secret_store.h"
#include "support/marker_rows.h"

namespace jexobase::testing {
namespace {

// Sweeps `cache_dir`, whose index lists device "gone", whose record the
// store no longer holds, while a live shadow of device "live" has the file
// `opened` open: named by `nameOf`.
void SweepTheGoneDevice(const std::string& cache_dir,
                        const std::function<std::string(const std::string&)>& nameOf,
                        const db::DatabaseFile& opened) {
  InMemorySecretStore store;
  client::SavedShadowRecords index;
  client::SavedShadowRecord& entry = *index.add_records();
  entry.set_record("gone");
  entry.set_database(nameOf("gone"));
  const std::string bytes = index.SerializeAsString();
  store.Set(kSSKShadowRecords, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  const LiveStoredDevices in_use{.databases = {nameOf("live")}, .files = {opened}};
  SweepShadowRecordsTask sweep(std::make_shared<StoredDevicesInUse>([in_use] { return in_use; }),
                               cache_dir);
  TaskInput input;
  input.secret_store = &store;
  sweep.SetContext(Context::NewMainThreadContext(Context::JB_SERVICE));
  EXPECT_TRUE(sweep.Run(input).empty());
}

// A live shadow of device "live" has its database open, and wrote to it;
// the index lists device "gone", whose record the store no longer holds,
// with its file. One of the two files is a link to the other: the live
// shadow's (it opened the gone device's file through it), or the gone
// device's (a link to the live shadow's file). The sweep takes the gone
// device off the index, and what the live shadow opened stays with what it
// wrote, once it closed too.
TEST(ShadowRecordIndexLinkTest, ASweepKeepsTheFileALiveShadowOpenedThroughEitherName) {
  struct Case {
    const char* name;
    bool live_is_the_link;  // else the gone device's file is
  };
  for (const Case& c : {Case{"TheLiveShadowsFileIsALinkToTheGoneOnes", true},
                        Case{"TheGoneDevicesFileIsALinkToTheLiveOnes", false}}) {
    SCOPED_TRACE(c.name);
    const TempDir cache;
    const auto nameOf = [&](const std::string& device) {
      return CachedDatabaseName({cache.str(), "dave", device, true});
    };
    const std::filesystem::path live = cache.path() / nameOf("live");
    const std::filesystem::path gone = cache.path() / nameOf("gone");
    const std::filesystem::path& link = c.live_is_the_link ? live : gone;
    std::filesystem::create_symlink(c.live_is_the_link ? gone : live, link);
    const std::vector<std::uint8_t> key = Bytes("0123456789abcdef");
    auto conn = std::make_unique<db::Conn>(live.c_str(), key);
    WriteMarker(*conn, "the live shadow's");
    const std::string opened = conn->File().name;

    SweepTheGoneDevice(cache.str(), nameOf, conn->File());

    EXPECT_NO_THROW(conn->Exec("INSERT INTO t (v) VALUES ('written since')"));
    conn.reset();
    EXPECT_TRUE(std::filesystem::exists(opened)) << "the live shadow's file was removed";
    if (!std::filesystem::exists(opened)) continue;
    const db::Conn again(opened.c_str(), key);
    EXPECT_EQ(Markers(again), (std::vector<std::string>{"the live shadow's", "written since"}));
  }
}

// The cache directory is a link the host leads from one directory to
// another: a live shadow has open the file of the gone device's name in
// one, and the sweep, asked while the link leads to the other, removes the
// gone device's file there. The host leads the link to the live shadow's
// directory as the removal runs, at each of its steps: the live shadow's
// file stays, with what it wrote, once it closed too.
TEST(ShadowRecordIndexLinkTest, ASweepKeepsALiveShadowsFileWhileTheCacheLinkIsLedToIt) {
  for (const db::RemovalStep step : {db::RemovalStep::kDirectoryHeld, db::RemovalStep::kChecked}) {
    SCOPED_TRACE(step == db::RemovalStep::kChecked ? "OnceChecked" : "OnceHeld");
    const TempDir root;
    const std::filesystem::path cache = root.path() / "cache";
    const std::filesystem::path live_dir = root.path() / "live";
    const std::filesystem::path other_dir = root.path() / "other";
    std::filesystem::create_directory(live_dir);
    std::filesystem::create_directory(other_dir);
    std::filesystem::create_directory_symlink(other_dir, cache);
    const auto nameOf = [&](const std::string& device) {
      return CachedDatabaseName({cache.string(), "dave", device, true});
    };
    const std::vector<std::uint8_t> key = Bytes("0123456789abcdef");
    auto conn = std::make_unique<db::Conn>((live_dir / nameOf("gone")).c_str(), key);
    WriteMarker(*conn, "the live shadow's");
    const std::string opened = conn->File().name;
    WriteMarker(db::Conn((other_dir / nameOf("gone")).c_str(), key), "the gone device's");

    db::SetRemovalHookForTests([&](db::RemovalStep reached) {
      if (reached != step) return;
      const std::filesystem::path next = root.path() / "cache.next";
      std::filesystem::create_directory_symlink(live_dir, next);
      std::filesystem::rename(next, cache);
    });
    SweepTheGoneDevice(cache.string(), nameOf, conn->File());
    db::SetRemovalHookForTests(nullptr);

    EXPECT_NO_THROW(WriteMarker(*conn, "written since"));
    conn.reset();
    EXPECT_TRUE(std::filesystem::exists(opened)) << "the live shadow's file was removed";
    if (!std::filesystem::exists(opened)) continue;
    EXPECT_EQ(Markers(db::Conn(opened.c_str(), key)),
              (std::vector<std::string>{"the live shadow's", "written since"}));
  }
}

}  // namespace
}  // namespace jexobase::testing
