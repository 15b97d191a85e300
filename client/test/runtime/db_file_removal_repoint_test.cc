// A removal asked through a directory link, with links on the way led
// elsewhere while it runs: what it checks against the files to spare and
// what it removes are one entry of one directory. And the names the host
// changes around a removal or a connection's open.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/db/conn.h"
#include "runtime/db/database_file_removal.h"
#include "runtime/db/user_db.h"
#include "runtime/db_test_support.h"
#include "support/marker_rows.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

using testing::Bytes;
using testing::TempDir;

const std::vector<uint8_t> kKey = Bytes("0123456789abcdef0123456789abcdef");

// Puts a link at `link` leading to `target` in one step, in place of
// whatever is there.
void LeadTo(const std::filesystem::path& link, const std::filesystem::path& target) {
  const std::filesystem::path next = link.string() + ".next";
  std::filesystem::create_symlink(target, next);
  std::filesystem::rename(next, link);
}

// The names in `dir`, sorted.
std::vector<std::string> EntriesOf(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Installs a removal hook for as long as it lives.
struct RemovalHook {
  explicit RemovalHook(std::function<void(db::RemovalStep)> hook) {
    db::SetRemovalHookForTests(std::move(hook));
  }
  ~RemovalHook() { db::SetRemovalHookForTests(nullptr); }
  RemovalHook(const RemovalHook&) = delete;
  RemovalHook& operator=(const RemovalHook&) = delete;
};

// Once the live connection closed, its file, now at `live`, holds what it
// wrote before the removal, and what it wrote since when `writes_since`
// (SQLite lets no connection write to its file renamed under it).
void ExpectTheLiveFileKept(std::unique_ptr<db::Conn> conn, const std::filesystem::path& live,
                           bool writes_since = true) {
  std::vector<std::string> written = {"the live file's"};
  if (writes_since) {
    EXPECT_NO_THROW(testing::WriteMarker(*conn, "written since"));
    written.emplace_back("written since");
  }
  conn.reset();
  ASSERT_TRUE(std::filesystem::is_regular_file(live)) << "the live file was removed";
  EXPECT_EQ(testing::Markers(db::Conn(live.c_str(), kKey)), written);
}

// Two directories each hold a file of one name: in "live" a connection has
// it open (the file to spare), in "other" none has. The removal is asked
// through "cache", a link to one of them; at one step a link on the way is
// led elsewhere, or the entry replaced. The live file stays, with what its
// connection writes; what goes is only what the removal checked.
TEST(DBFileRemovalRepointTest, WhatIsRemovedIsWhatTheSpareCheckSaw) {
  enum class Change { kCacheToOther, kCacheToLive, kEntryToALinkToTheLiveFile };
  struct Case {
    const char* name;
    bool cache_leads_to_live;
    std::optional<db::RemovalStep> at;  // none: nothing is changed
    Change change;
    bool other_is_a_hard_link_of_the_live_file;
    db::FileRemoved removed;
    bool other_stays;
  };
  using db::FileRemoved;
  using db::RemovalStep;
  const std::vector<Case> cases = {
      {"LedToTheLiveFilesDirectoryOnceHeld", false, RemovalStep::kDirectoryHeld,
       Change::kCacheToLive, false, FileRemoved::kFailed, true},
      {"LedToTheLiveFilesDirectoryOnceChecked", false, RemovalStep::kChecked, Change::kCacheToLive,
       false, FileRemoved::kGone, false},
      {"LedAwayFromTheLiveFilesDirectoryOnceHeld", true, RemovalStep::kDirectoryHeld,
       Change::kCacheToOther, false, FileRemoved::kFailed, true},
      {"LedAwayFromTheLiveFilesDirectoryOnceChecked", true, RemovalStep::kChecked,
       Change::kCacheToOther, false, FileRemoved::kSpared, true},
      {"TheEntryMadeALinkToTheLiveFileOnceChecked", false, RemovalStep::kChecked,
       Change::kEntryToALinkToTheLiveFile, false, FileRemoved::kFailed, true},
      {"TheEntryAHardLinkOfTheLiveFile", false, std::nullopt, Change::kCacheToOther, true,
       FileRemoved::kSpared, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir root;
    const std::filesystem::path live_dir = root.path() / "live";
    const std::filesystem::path other_dir = root.path() / "other";
    const std::filesystem::path cache = root.path() / "cache";
    std::filesystem::create_directory(live_dir);
    std::filesystem::create_directory(other_dir);
    std::filesystem::create_directory_symlink(c.cache_leads_to_live ? live_dir : other_dir, cache);
    const std::filesystem::path live = live_dir / "a.db";
    const std::filesystem::path other = other_dir / "a.db";
    auto conn = std::make_unique<db::Conn>(live.c_str(), kKey);
    testing::WriteMarker(*conn, "the live file's");
    if (c.other_is_a_hard_link_of_the_live_file) {
      std::filesystem::create_hard_link(live, other);
    } else {
      testing::WriteMarker(db::Conn(other.c_str(), kKey), "the other file's");
    }

    const RemovalHook hook([&](RemovalStep step) {
      if (step != c.at) return;
      switch (c.change) {
        case Change::kCacheToOther:
          LeadTo(cache, other_dir);
          break;
        case Change::kCacheToLive:
          LeadTo(cache, live_dir);
          break;
        case Change::kEntryToALinkToTheLiveFile:
          LeadTo(other, live);
          break;
      }
    });
    std::error_code failed;
    EXPECT_EQ(db::RemoveDatabaseFile((cache / "a.db").string(), failed, nullptr, {conn->File()}),
              c.removed)
        << failed.message();

    ExpectTheLiveFileKept(std::move(conn), live);
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(other)), c.other_stays);
  }
}

// A live connection's file is spared as the file it opened, not by the
// name it had then: the host renames the live file's directory before the
// removal is asked, or renames the live file over the entry the removal has
// just checked. Either way the live file stays, with what its connection
// wrote; a removal that finds another file than the one it checked fails,
// for a later one to try again.
TEST(DBFileRemovalRepointTest, TheLiveFileIsSparedWhateverItIsNamedSince) {
  enum class Rename { kTheLiveDirectoryBeforehand, kTheLiveFileOverTheEntryOnceChecked };
  struct Case {
    const char* name;
    Rename rename;
  };
  const std::vector<Case> cases = {
      {"TheLiveDirectoryBeforehand", Rename::kTheLiveDirectoryBeforehand},
      {"TheLiveFileOverTheEntryOnceChecked", Rename::kTheLiveFileOverTheEntryOnceChecked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir root;
    const std::filesystem::path first_dir = root.path() / "live";
    std::filesystem::create_directory(first_dir);
    auto conn = std::make_unique<db::Conn>((first_dir / "a.db").c_str(), kKey);
    testing::WriteMarker(*conn, "the live file's");
    const db::DatabaseFile opened = conn->File();

    std::filesystem::path live = first_dir / "a.db";
    std::filesystem::path asked = first_dir / "b.db";
    if (c.rename == Rename::kTheLiveDirectoryBeforehand) {
      std::filesystem::rename(first_dir, root.path() / "moved");
      live = asked = root.path() / "moved" / "a.db";
    } else {
      testing::WriteMarker(db::Conn(asked.c_str(), kKey), "the other file's");
    }
    const RemovalHook hook([&](db::RemovalStep step) {
      if (c.rename != Rename::kTheLiveFileOverTheEntryOnceChecked) return;
      if (step != db::RemovalStep::kChecked) return;
      std::filesystem::rename(live, asked);
      live = asked;
    });
    std::error_code failed;
    const db::FileRemoved removed =
        db::RemoveDatabaseFile(asked.string(), failed, nullptr, {opened});
    EXPECT_NE(removed, db::FileRemoved::kGone) << failed.message();

    ExpectTheLiveFileKept(std::move(conn), live, false);
  }
}

// What the host puts at the name while a removal has moved the file there
// aside (a file renamed over the entry it checked): the file cannot go back,
// and waits under the entry's set-aside name, told; the next removal of the
// name removes what the host put there, and what waited comes back in its
// place, where it is checked as what is there (spared here).
TEST(DBFileRemovalRepointTest, AFileThatCannotGoBackIsToldAndPutBackOnceTheNameIsFree) {
  enum class Put { kAFile, kALink, kADirectory };
  struct Case {
    const char* name;
    Put put;
  };
  const std::vector<Case> cases = {
      {"AFile", Put::kAFile},
      {"ALink", Put::kALink},
      {"ADirectory", Put::kADirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::filesystem::path asked = dir.path() / "a.db";
    const std::filesystem::path over = dir.path() / "over.db";
    testing::WriteMarker(db::Conn(asked.c_str(), kKey), "the checked file's");
    testing::WriteMarker(db::Conn(over.c_str(), kKey), "renamed over it");
    bool put = false;
    const RemovalHook hook([&](db::RemovalStep step) {
      if (step == db::RemovalStep::kChecked && !put) std::filesystem::rename(over, asked);
      if (step != db::RemovalStep::kMovedAside || std::exchange(put, true)) return;
      switch (c.put) {
        case Put::kAFile:
          testing::WriteFileBytes(asked.string(), "the host's");
          break;
        case Put::kALink:
          std::filesystem::create_symlink(over, asked);
          break;
        case Put::kADirectory:
          std::filesystem::create_directory(asked);
          break;
      }
    });
    std::error_code failed;
    EXPECT_EQ(db::RemoveDatabaseFile(asked.string(), failed), db::FileRemoved::kSetAside)
        << failed.message();
    const std::filesystem::path aside = db::SetAsideName(asked.string());
    EXPECT_EQ(aside.parent_path(), dir.path());
    EXPECT_EQ(testing::Markers(db::Conn(aside.c_str(), kKey)),
              (std::vector<std::string>{"renamed over it"}));
    struct stat waiting {};
    ASSERT_EQ(::lstat(aside.c_str(), &waiting), 0);
    const db::DatabaseFile waiting_file{
        "", 0,
        db::DatabaseFile::Identity{static_cast<std::uint64_t>(waiting.st_dev),
                                   static_cast<std::uint64_t>(waiting.st_ino)}};
    EXPECT_EQ(db::RemoveDatabaseFile(asked.string(), failed, nullptr, {waiting_file}),
              db::FileRemoved::kSpared)
        << failed.message();
    EXPECT_EQ(EntriesOf(dir.path()), std::vector<std::string>{"a.db"});
    EXPECT_EQ(testing::Markers(db::Conn(asked.c_str(), kKey)),
              (std::vector<std::string>{"renamed over it"}));
  }
}

// Something waits under an entry's set-aside name while the entry holds a
// file nobody spares: the file a removal moved aside when the process
// stopped before unlinking it (the device lost power), or what the host put
// there. Nothing but a removal of the entry ever frees the name, so the
// removals asked of it (each sign-out's, each sweep's) come to an end: the
// file at the entry goes, and what waited goes back and is checked as what
// is there, until nothing of either is left.
TEST(DBFileRemovalRepointTest, WhatWaitsSetAsideNeverHoldsTheEntryItWaitsFor) {
  enum class Waits { kTheFileMovedAside, kAHostsFile, kALink, kAnEmptyDirectory };
  struct Case {
    const char* name;
    Waits waits;
  };
  const std::vector<Case> cases = {
      {"TheFileMovedAside", Waits::kTheFileMovedAside},
      {"AHostsFile", Waits::kAHostsFile},
      {"ALink", Waits::kALink},
      {"AnEmptyDirectory", Waits::kAnEmptyDirectory},
  };
  // More than any removal that puts back what waits needs.
  constexpr int kRemovalsAsked = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::filesystem::path asked = dir.path() / "a.db";
    const std::filesystem::path aside = db::SetAsideName(asked.string());
    switch (c.waits) {
      case Waits::kTheFileMovedAside:
        testing::WriteMarker(db::Conn(aside.c_str(), kKey), "moved aside");
        break;
      case Waits::kAHostsFile:
        testing::WriteFileBytes(aside.string(), "the host's");
        break;
      case Waits::kALink:
        std::filesystem::create_symlink(dir.path() / "elsewhere.db", aside);
        break;
      case Waits::kAnEmptyDirectory:
        std::filesystem::create_directory(aside);
        break;
    }
    testing::WriteMarker(db::Conn(asked.c_str(), kKey), "signed in again");
    std::vector<db::FileRemoved> told;
    std::error_code failed;
    for (int i = 0; i < kRemovalsAsked && (told.empty() || told.back() != db::FileRemoved::kGone);
         ++i) {
      told.push_back(db::RemoveDatabaseFile(asked.string(), failed));
    }
    EXPECT_EQ(told.back(), db::FileRemoved::kGone)
        << told.size() << " removals, the last: " << failed.message();
    EXPECT_EQ(EntriesOf(dir.path()), std::vector<std::string>{});
  }
}

// What a removal set aside is listed as the database name it goes back to,
// once beside that name too, so that a start's look names it for removal
// even when nothing else is there; other hidden names are not.
TEST(DBFileRemovalRepointTest, ASetAsideFileIsListedAsTheNameItGoesBackTo) {
  const TempDir dir;
  const std::string name =
      std::filesystem::path(db::UserDBFilepath({dir.str(), "dave", "device", true}))
          .filename()
          .string();
  testing::WriteFileBytes(db::SetAsideName((dir.path() / name).string()), "set aside");
  testing::WriteFileBytes((dir.path() / ("." + name)).string(), "hidden");
  EXPECT_EQ(db::ListUserDBFiles(dir.str(), true), std::vector<std::string>{name});
  testing::WriteFileBytes((dir.path() / name).string(), "beside it");
  EXPECT_EQ(db::ListUserDBFiles(dir.str(), true), std::vector<std::string>{name});
}

// Installs an open hook for as long as it lives.
struct OpenHook {
  explicit OpenHook(std::function<void(const std::string&)> hook) {
    db::SetOpenHookForTests(std::move(hook));
  }
  ~OpenHook() { db::SetOpenHookForTests(nullptr); }
  OpenHook(const OpenHook&) = delete;
  OpenHook& operator=(const OpenHook&) = delete;
};

// The host renames between a connection's making of its file and SQLite's
// open: SQLite opens whatever is at the name then, and that is the file the
// connection holds. Renamed since, it is spared; the file the making made,
// moved away before SQLite opened it, is nobody's and goes.
TEST(DBFileRemovalRepointTest, AConnectionsFileIsTheOneSQLiteOpened) {
  enum class Made { kMovedAway, kRenamedOver };
  struct Case {
    const char* name;
    Made made;
  };
  const std::vector<Case> cases = {
      {"TheMadeFileMovedAway", Made::kMovedAway},
      {"AnotherRenamedOverTheMadeFile", Made::kRenamedOver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::filesystem::path name = dir.path() / "a.db";
    const std::filesystem::path made_moved = dir.path() / "made.db";
    const std::filesystem::path other = dir.path() / "other.db";
    testing::WriteFileBytes(other.string(), "");
    std::unique_ptr<db::Conn> conn;
    {
      bool renamed = false;
      const OpenHook hook([&](const std::string& opened) {
        if (renamed || opened != db::DatabaseFileName(name.string())) return;
        renamed = true;
        if (c.made == Made::kMovedAway) std::filesystem::rename(name, made_moved);
        std::filesystem::rename(other, name);
      });
      conn = std::make_unique<db::Conn>(name.c_str(), kKey);
      ASSERT_TRUE(renamed);
    }
    testing::WriteMarker(*conn, "the live file's");
    std::error_code failed;
    if (c.made == Made::kMovedAway) {
      EXPECT_EQ(db::RemoveDatabaseFile(made_moved.string(), failed, nullptr, {conn->File()}),
                db::FileRemoved::kGone)
          << failed.message();
    }
    const std::filesystem::path live = dir.path() / "renamed.db";
    std::filesystem::rename(name, live);
    EXPECT_EQ(db::RemoveDatabaseFile(live.string(), failed, nullptr, {conn->File()}),
              db::FileRemoved::kSpared)
        << failed.message();
    ExpectTheLiveFileKept(std::move(conn), live, false);
  }
}

// The host renames another file to the name as a connection opens it
// again (a rekey reads it afresh, and takes the handle up again when that
// read fails): the connection never runs on that file, and its own, renamed
// away, is still its file, spared.
TEST(DBFileRemovalRepointTest, AConnectionOpenedAgainTakesNoOtherFile) {
  const TempDir dir;
  const std::filesystem::path name = dir.path() / "a.db";
  const std::filesystem::path own_moved = dir.path() / "own.db";
  const std::filesystem::path other = dir.path() / "other.db";
  auto conn = std::make_unique<db::Conn>(name.c_str(), kKey);
  testing::WriteMarker(*conn, "the live file's");
  testing::WriteMarker(db::Conn(other.c_str(), kKey), "the other file's");
  {
    bool renamed = false;
    const OpenHook hook([&](const std::string& opened) {
      if (renamed || opened != db::DatabaseFileName(name.string())) return;
      renamed = true;
      std::filesystem::rename(name, own_moved);
      std::filesystem::rename(other, name);
    });
    EXPECT_ANY_THROW(conn->Rekey(Bytes("fedcba9876543210fedcba9876543210")));
    ASSERT_TRUE(renamed);
  }
  EXPECT_ANY_THROW(testing::WriteMarker(*conn, "written since"));
  std::error_code failed;
  EXPECT_EQ(db::RemoveDatabaseFile(own_moved.string(), failed, nullptr, {conn->File()}),
            db::FileRemoved::kSpared)
      << failed.message();
  conn.reset();
  EXPECT_EQ(testing::Markers(db::Conn(name.c_str(), kKey)),
            (std::vector<std::string>{"the other file's"}));
}

// Rounds of removals in one directory: of a file a connection holds (it
// goes at the close), of a live file (spared) and of one a file is renamed
// over once checked (put back, or set aside while the name is taken again,
// then put back and removed). After N and 4N rounds the process holds the
// descriptors it held before (no directory a removal held), and the
// directory holds what it held (no file left under a removal's own name).
TEST(DBFileRemovalRepointTest, RoundsOfRemovalsGiveBackTheirDirectoriesAndNames) {
  const TempDir dir;
  auto live = std::make_unique<db::Conn>((dir.path() / "live.db").c_str(), kKey);
  testing::WriteMarker(*live, "the live file's");
  const auto rounds = [&](int count) {
    for (int round = 0; round < count; ++round) {
      std::error_code failed;
      {
        const db::Conn held((dir.path() / "held.db").c_str(), kKey);
        EXPECT_EQ(db::RemoveDatabaseFile((dir.path() / "held.db").string(), failed),
                  db::FileRemoved::kStillOpen);
      }
      EXPECT_EQ(db::RemoveDatabaseFile((dir.path() / "live.db").string(), failed, nullptr,
                                       {live->File()}),
                db::FileRemoved::kSpared);
      testing::WriteMarker(db::Conn((dir.path() / "swapped.db").c_str(), kKey), "swapped");
      testing::WriteMarker(db::Conn((dir.path() / "over.db").c_str(), kKey), "over");
      const RemovalHook hook([&](db::RemovalStep step) {
        if (step == db::RemovalStep::kChecked) {
          std::filesystem::rename(dir.path() / "over.db", dir.path() / "swapped.db");
        }
      });
      EXPECT_EQ(db::RemoveDatabaseFile((dir.path() / "swapped.db").string(), failed),
                db::FileRemoved::kFailed);
      std::filesystem::remove(dir.path() / "swapped.db");
      // Once more, with the name taken again before the file goes back: it
      // waits set aside until the next removal, which puts it back and
      // removes it.
      testing::WriteFileBytes((dir.path() / "swapped.db").string(), "swapped");
      testing::WriteFileBytes((dir.path() / "over.db").string(), "over");
      {
        const RemovalHook taken([&](db::RemovalStep step) {
          if (step == db::RemovalStep::kChecked) {
            std::filesystem::rename(dir.path() / "over.db", dir.path() / "swapped.db");
          } else if (step == db::RemovalStep::kMovedAside) {
            testing::WriteFileBytes((dir.path() / "swapped.db").string(), "the host's");
          }
        });
        EXPECT_EQ(db::RemoveDatabaseFile((dir.path() / "swapped.db").string(), failed),
                  db::FileRemoved::kSetAside);
      }
      std::filesystem::remove(dir.path() / "swapped.db");
      EXPECT_EQ(db::RemoveDatabaseFile((dir.path() / "swapped.db").string(), failed),
                db::FileRemoved::kGone);
    }
  };
  rounds(1);
  const std::size_t descriptors = testing::OpenDescriptorCount();
  const std::vector<std::string> names = EntriesOf(dir.path());
  for (const int count : {5, 20}) {
    SCOPED_TRACE(count);
    rounds(count);
    EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
    EXPECT_EQ(EntriesOf(dir.path()), names);
  }
  EXPECT_EQ(testing::Markers(*live), (std::vector<std::string>{"the live file's"}));
}

}  // namespace
}  // namespace jexobase
