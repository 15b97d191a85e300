// A device's database file that is a link, led elsewhere while the library
// checks and opens it, and over many rounds of shadows opening it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/chain_type.h"
#include "runtime/acknowledged_restarts.h"
#include "runtime/db/conn.h"
#include "runtime/db/database_file_removal.h"
#include "runtime/db/error.h"
#include "runtime/db/file_share.h"
#include "runtime/db/user_db.h"
#include "runtime/db_test_support.h"
#include "support/failing_writes_vfs.h"
#include "support/lead_link.h"
#include "support/long_run_rounds.h"
#include "support/marker_rows.h"
#include "support/thread_count.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {
namespace {

using testing::LeadTo;
using testing::Markers;
using testing::TempDir;
using testing::WriteMarker;

// The user's file in the cache directory is a link to the file holding her
// state, under her device's key. Another process leads the link elsewhere
// the moment the open's first connection of it closes: to a file under
// another key, or to nothing. The connection the open gives back is of the
// file its check read, and reads what that file holds; or the open refuses.
TEST(LinkedUserFileTest, TheOpenGivesBackTheFileItsCheckRead) {
  struct Case {
    const char* name;
    bool to_another_key;  // else to nothing
  };
  for (const Case& c : {Case{"ToAFileUnderAnotherKey", true}, Case{"ToNothing", false}}) {
    SCOPED_TRACE(c.name);
    const TempDir cache, held_dir, other_dir;
    const db::UserDBLocation location{cache.str(), "u1", "d1", false};
    const std::string link = db::UserDBFilepath(location);
    const std::string name = std::filesystem::path(link).filename().string();
    const std::string held = db::DatabaseFileName(held_dir.str()) + "/" + name;
    const std::string other = db::DatabaseFileName(other_dir.str()) + "/" + name;
    const DeviceKey device_key = DeviceKey::KeyGen();
    WriteMarker(*db::OpenUserDB({held_dir.str(), "u1", "d1", false}, device_key, nullptr), "kept");
    if (c.to_another_key) {
      WriteMarker(
          *db::OpenUserDB({other_dir.str(), "u1", "d1", false}, DeviceKey::KeyGen(), nullptr),
          "another's");
    }
    LeadTo(link, held);

    testing::FailingWritesVfs disk;
    disk.AtTheNextCloseOfADatabase([&] { LeadTo(link, other); });
    std::unique_ptr<db::Conn> conn;
    try {
      conn = db::OpenUserDB(location, device_key, nullptr);
    } catch (const db::Error& refused) {
      EXPECT_THAT(refused.what(), ::testing::HasSubstr("cannot be opened")) << refused.what();
      continue;
    }
    disk.AtTheNextCloseOfADatabase(nullptr);
    EXPECT_EQ(conn->File().name, held);
    try {
      EXPECT_EQ(Markers(*conn), std::vector<std::string>{"kept"});
    } catch (const db::Error& unreadable) {
      ADD_FAILURE() << "the file given back does not read: " << unreadable.what();
    }
  }
}

// Rounds of a shadow of a device whose file is a link: each round leads the
// link to a file of its own, a connection opens the link and stores there,
// a context of it takes a restart of one chain there and keeps it as it
// goes, the link is led to nothing and removed (the root stays held by the
// file it led to), then the index removes that file. File
// shares, makings, the witness's records, descriptors and files come back
// to where the first round left them, however many rounds ran.
TEST(LinkedUserFileTest, RoundsOfALinkLedElsewhereGiveEverythingBack) {
  const TempDir cache, targets;
  const std::string link = cache.str() + "/device.db";
  const std::vector<uint8_t> key(32, 7);
  AcknowledgedRestarts witness;
  const UserID owner("owner");
  const auto round = [&](std::size_t r) {
    const std::string target =
        db::DatabaseFileName(targets.str()) + "/" + std::to_string(r) + ".db";
    LeadTo(link, target);
    db::DatabaseFile opened;
    {
      const AcknowledgedRestarts context;
      {
        const db::Conn conn(link.c_str(), key);
        opened = conn.File();
        ASSERT_EQ(opened.name, target);
        ASSERT_NE(opened.made, 0u);
        witness.Reopened(opened, &context);
        WriteMarker(conn, "round " + std::to_string(r));
        const AcknowledgedRestarts::Restart restart{&witness, owner,  ChainType::EMAIL, "tail",
                                                    "root",   "left", &context};
        ASSERT_TRUE(witness.Acknowledge(owner, ChainType::EMAIL, "tail", "root"));
        ASSERT_EQ(AcknowledgedRestarts::TakeAll({restart}), std::nullopt);
        AcknowledgedRestarts::GiveBack(restart, true);
      }
      witness.KeepStoredIn(&context, opened);
    }
    LeadTo(link, targets.str() + "/nothing.db");
    std::error_code failed;
    ASSERT_EQ(db::RemoveDatabaseFile(link, failed), db::FileRemoved::kGone) << failed.message();
    ASSERT_TRUE(std::filesystem::exists(target)) << "removed through the link";
    // The file the link led to still holds the root it stored.
    std::string taken;
    EXPECT_FALSE(witness.Takes(owner, ChainType::EMAIL, "tail", "another", &taken));
    EXPECT_EQ(taken, "root");
    ASSERT_EQ(db::RemoveDatabaseFile(target, failed,
                                     [&witness, &opened](const db::DatabaseFile& gone) {
                                       EXPECT_EQ(gone.name, opened.name);
                                       EXPECT_EQ(gone.made, opened.made);
                                       witness.ForgetFile(gone);
                                     }),
              db::FileRemoved::kGone)
        << failed.message();
  };
  const auto files = [&] {
    std::size_t n = 0;
    for (const TempDir* dir : {&cache, &targets}) {
      for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir->path())) {
        ++n;
      }
    }
    return n;
  };
  round(0);
  const std::size_t shares = db::FileShare::FilesSharedForTests();
  const std::size_t makings = db::MakingsHeldForTests();
  const std::size_t bytes = witness.HeldBytesForTests();
  const std::size_t descriptors = testing::OpenDescriptorCount();
  const std::size_t left = files();
  testing::RunNThen4NRounds(6, round, [&](std::size_t) {
    EXPECT_EQ(db::FileShare::FilesSharedForTests(), shares);
    EXPECT_EQ(db::MakingsHeldForTests(), makings);
    EXPECT_EQ(witness.HeldBytesForTests(), bytes);
    EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
    EXPECT_EQ(files(), left);
  });
}

}  // namespace
}  // namespace jexobase
