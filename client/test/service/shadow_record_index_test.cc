// The index of the shadows' stored devices as a hostile or damaged store
// may hand it back: it removes files only inside the cache directory, and
// past its bound only the oldest records no live shadow uses. And the
// one-time move of a record an earlier release stored under another name.

#include "service/shadow_record_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/identity_announcement.pb.h"
#include "client/shadow_records.pb.h"
#include "core/context.h"
#include "core/log_level.h"
#include "core/protocol_constants.h"
#include "runtime/db/conn.h"
#include "runtime/db/database_file_removal.h"
#include "runtime/db/user_db.h"
#include "runtime/db_test_support.h"
#include "runtime/task_input.h"
#include "support/direct_task_host.h"
#include "support/in_memory_secret_store.h"
#include "support/long_run_rounds.h"
#include "support/recording_jexo_app.h"
#include "support/unremovable_file.h"

namespace jexobase::testing {
namespace {

class ShadowRecordIndexTest : public ::testing::Test {
 protected:
  void storeIndex(const std::vector<ShadowRecord>& entries) {
    client::SavedShadowRecords index;
    for (const ShadowRecord& entry : entries) {
      client::SavedShadowRecord& added = *index.add_records();
      added.set_record(entry.record);
      added.set_database(entry.database);
    }
    const std::string bytes = index.SerializeAsString();
    store_.Set(kSSKShadowRecords, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  // One field of each entry on the index, oldest first.
  std::vector<std::string> indexed(const std::string& (client::SavedShadowRecord::*field)() const) {
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> values;
    if (!store_.Get(kSSKShadowRecords, &bytes) || bytes.empty()) return values;
    client::SavedShadowRecords index;
    EXPECT_TRUE(index.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    for (const auto& entry : index.records()) values.push_back((entry.*field)());
    return values;
  }
  std::vector<std::string> indexedRecords() { return indexed(&client::SavedShadowRecord::record); }
  // The files the index names, with a record or alone.
  std::vector<std::string> indexedDatabases() {
    return indexed(&client::SavedShadowRecord::database);
  }
  // What the live shadows use, as every removal reads it when it runs; the
  // files removals take away are told to `removed_`.
  std::shared_ptr<StoredDevicesInUse> inUse(LiveStoredDevices live = {}) {
    return std::make_shared<StoredDevicesInUse>(
        [live] { return live; },
        [this](const db::DatabaseFile& gone) { removed_.push_back(gone.name); });
  }
  void run(Task& task) {
    TaskInput input;
    input.secret_store = &store_;
    task.SetContext(Context::NewMainThreadContext(Context::JB_SERVICE));
    EXPECT_TRUE(task.Run(input).empty());
  }
  // Runs `task` for a host that hears its lines; the errors it told.
  std::vector<std::string> runTold(
      Task& task, const std::function<void()>& arm = [] {}) {
    RecordingJexoApp app;
    DirectTaskHost host;
    host.app_common = &app;
    TaskInput input;
    input.secret_store = &store_;
    input.host = &host;
    task.SetContext(Context::NewMainThreadContext(Context::JB_SERVICE));
    arm();
    EXPECT_TRUE(task.Run(input).empty());
    std::vector<std::string> errors;
    for (const LogLine& line : app.Logs()) {
      if (line.level == LogLevel_Error) errors.push_back(line.line);
    }
    return errors;
  }
  static constexpr const char* kEarlier = "earlier";
  static constexpr const char* kCurrent = "current";

  db::UserDBLocation location() const {
    return {.cache_dir = cache_.str(), .uid = "dave", .jb_device_id = "", .dev_key_server = true};
  }
  std::filesystem::path fileOf(const std::string& device_id) const {
    db::UserDBLocation of = location();
    of.jb_device_id = device_id;
    return db::UserDBFilepath(of);
  }
  // A device's record under `name`, with its database file.
  void store(const std::string& name, const std::string& device_id) {
    if (device_id == "damaged") {
      store_.Set(name, {0xff, 0xff, 0xff});
      return;
    }
    client::DeviceSecretStorageEncrypted record;
    record.set_device_id(device_id);
    record.set_device_key("sealed key of " + device_id);
    const std::string bytes = record.SerializeAsString();
    store_.Set(name, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    WriteFileBytes(fileOf(device_id).string(), "db");
  }
  // The device id the record under `name` holds, none when there is none.
  std::optional<std::string> deviceUnder(const std::string& name) {
    std::vector<std::uint8_t> bytes;
    if (!store_.Get(name, &bytes) || bytes.empty()) return std::nullopt;
    client::DeviceSecretStorageEncrypted record;
    if (!record.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return "damaged";
    return record.device_id();
  }

  // The name of a database file of the service's kind, one for each `name`.
  std::string fileNamed(const std::string& name) const {
    db::UserDBLocation of = location();
    of.uid = name;
    return CachedDatabaseName(of);
  }
  // A stored device: its record, and a file in the cache directory.
  ShadowRecord device(const std::string& name) {
    store_.Set(name, {1, 2, 3});
    WriteFileBytes((cache_.path() / fileNamed(name)).string(), "db");
    return {name, fileNamed(name)};
  }
  // As many stored devices as the index keeps, r0 the oldest, all indexed.
  std::vector<ShadowRecord> fullIndex() {
    std::vector<ShadowRecord> devices;
    for (std::size_t i = 0; i < kMaxShadowRecords; ++i) {
      devices.push_back(device("r" + std::to_string(i)));
    }
    storeIndex(devices);
    return devices;
  }
  bool stored(const ShadowRecord& entry) {
    std::vector<std::uint8_t> value;
    return store_.Get(entry.record, &value) && !value.empty() &&
           std::filesystem::exists(cache_.path() / entry.database);
  }

  // A task set up to remove one file that the index keeps naming while it
  // stays: `make` sets the devices up, makes the task and names the file.
  struct Removal {
    const char* name;
    const char* task;
    std::function<std::unique_ptr<Task>(std::filesystem::path&)> make;
  };
  // A trimmed device's, a replaced device's and an earlier release's file.
  std::vector<Removal> removalsOfListedFiles() {
    return {
        {"ATrimmedDevicesFile", "IndexShadowRecordTask",
         [&](std::filesystem::path& file) {
           file = cache_.path() / fullIndex()[0].database;
           return std::make_unique<IndexShadowRecordTask>(device("new"), inUse(), cache_.str());
         }},
        {"AReplacedDevicesFile", "IndexShadowRecordTask",
         [&](std::filesystem::path& file) {
           storeIndex({device("r")});
           file = cache_.path() / fileNamed("r");
           const ShadowRecord after{"r", fileNamed("r-new")};
           WriteFileBytes((cache_.path() / after.database).string(), "db");
           return std::make_unique<IndexShadowRecordTask>(after, inUse({.records = {"r"}}),
                                                          cache_.str());
         }},
        {"AnEarlierReleasesDevicesFile", "AdoptEarlierShadowRecordTask",
         [&](std::filesystem::path& file) {
           store(kEarlier, "a");
           store(kCurrent, "b");
           file = fileOf("a");
           return std::make_unique<AdoptEarlierShadowRecordTask>(kEarlier, kCurrent, location(),
                                                                 inUse());
         }},
    };
  }

  // Those and a forgotten device's, an unindexed and a swept one.
  std::vector<Removal> removalsOfEachKind() {
    std::vector<Removal> rows = removalsOfListedFiles();
    rows.insert(
        rows.end(),
        {
            {"AForgottenDevicesFile", "ForgetShadowRecordTask",
             [&](std::filesystem::path& held) {
               const ShadowRecord forgotten = device("gone");
               storeIndex({forgotten});
               held = cache_.path() / forgotten.database;
               return std::make_unique<ForgetShadowRecordTask>(forgotten, inUse(), cache_.str());
             }},
            {"AnUnindexedFile", "ForgetUnindexedDatabasesTask",
             [&](std::filesystem::path& held) {
               held = cache_.path() / device("loose").database;
               return std::make_unique<ForgetUnindexedDatabasesTask>(
                   std::vector<std::string>{held.filename().string()}, inUse(), cache_.str());
             }},
            {"ASweptDevicesFile", "SweepShadowRecordsTask",
             [&](std::filesystem::path& held) {
               const ShadowRecord swept = device("swept");
               storeIndex({swept});
               store_.Delete(swept.record);
               held = cache_.path() / swept.database;
               return std::make_unique<SweepShadowRecordsTask>(inUse(), cache_.str());
             }},
        });
    return rows;
  }

  InMemorySecretStore store_;
  TempDir cache_;
  TempDir elsewhere_;
  std::vector<std::string> removed_;
};

// An index naming a file outside the cache directory, by any spelling,
// never has it removed: its entries go, the file stays.
TEST_F(ShadowRecordIndexTest, AStartRemovesNoFileOutsideTheCacheDirectory) {
  const std::filesystem::path victim = elsewhere_.path() / "victim.db";
  WriteFileBytes(victim.string(), "not the service's");
  const std::string up = "../" + elsewhere_.path().filename().string() + "/victim.db";
  const std::vector<std::string> spellings = {
      up, victim.string(), "sub/../" + up, "..", ".", "..\\victim.db", ""};
  std::vector<ShadowRecord> entries;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    entries.push_back({"gone-" + std::to_string(i), spellings[i]});
  }
  storeIndex(entries);
  SweepShadowRecordsTask sweep(inUse(), cache_.str());
  run(sweep);
  EXPECT_TRUE(std::filesystem::exists(victim));
  EXPECT_TRUE(std::filesystem::exists(cache_.path()));
  EXPECT_TRUE(indexedRecords().empty());
}

// A name on the index that is a link in the cache directory to a file
// elsewhere: the link goes, never the file it names.
TEST_F(ShadowRecordIndexTest, AStartRemovesALinkNotTheFileItNames) {
  const std::filesystem::path victim = elsewhere_.path() / "victim.db";
  WriteFileBytes(victim.string(), "not the service's");
  const std::string link = fileNamed("gone");
  std::filesystem::create_symlink(victim, cache_.path() / link);
  storeIndex({{"gone", link}});
  SweepShadowRecordsTask sweep(inUse(), cache_.str());
  run(sweep);
  EXPECT_TRUE(std::filesystem::exists(victim));
  EXPECT_FALSE(std::filesystem::is_symlink(cache_.path() / link));
  EXPECT_TRUE(indexedRecords().empty());
}

// A name on the index that is a bare name in the cache directory but no
// database file of this library (a file of the host's beside them, a
// directory): a damaged or planted index takes nothing of what the host
// keeps there. Its entries go, each such file stays.
TEST_F(ShadowRecordIndexTest, AStartRemovesNothingButADeviceDatabaseFile) {
  const std::vector<std::string> names = {"notes.txt", "jexobase.enc.db",
                                          CachedDatabaseName(location()) + ".bak", "empty-dir"};
  std::vector<ShadowRecord> entries;
  for (std::size_t i = 0; i < names.size(); ++i) {
    entries.push_back({"gone-" + std::to_string(i), names[i]});
  }
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    WriteFileBytes((cache_.path() / names[i]).string(), "the host's");
  }
  std::filesystem::create_directory(cache_.path() / names.back());
  storeIndex(entries);
  SweepShadowRecordsTask sweep(inUse(), cache_.str());
  run(sweep);
  for (const std::string& name : names) {
    EXPECT_TRUE(std::filesystem::exists(cache_.path() / name)) << name;
  }
  EXPECT_TRUE(indexedRecords().empty());
}

// Past the bound, the oldest not in use goes with its file; one in use
// stays however old, and one indexed again counts as the newest.
TEST_F(ShadowRecordIndexTest, PastTheBoundTheOldestNotInUseGoesWithItsFile) {
  const std::vector<ShadowRecord> devices = fullIndex();
  // r1 set up again: now the newest.
  IndexShadowRecordTask again(devices[1], inUse({.records = {devices[1].record}}), cache_.str());
  run(again);
  const ShadowRecord newest = device("new");
  IndexShadowRecordTask past(newest, inUse({.records = {devices[0].record, newest.record}}),
                             cache_.str());
  run(past);
  EXPECT_TRUE(stored(devices[0])) << "a record in use went";
  EXPECT_TRUE(stored(devices[1])) << "the record set up again went as the oldest";
  EXPECT_FALSE(stored(devices[2]));
  EXPECT_FALSE(std::filesystem::exists(cache_.path() / devices[2].database));
  for (std::size_t i = 3; i < devices.size(); ++i) EXPECT_TRUE(stored(devices[i])) << i;
  EXPECT_TRUE(stored(newest));
  EXPECT_EQ(indexedRecords().size(), kMaxShadowRecords);
}

// The service's own device is on the index beside its shadows' and is
// none of them: past the shadows' bound it stays, oldest as it is, and
// counts in no bound; a sweep at a start leaves it, and it the shadows'
// full bound.
TEST_F(ShadowRecordIndexTest, TheServicesOwnDeviceStaysAndCountsInNoBound) {
  const ShadowRecord own = device("own");
  std::vector<ShadowRecord> devices{own};
  for (std::size_t i = 0; i < kMaxShadowRecords; ++i) {
    devices.push_back(device("r" + std::to_string(i)));
  }
  storeIndex(devices);
  const LiveStoredDevices live{.databases = {own.database}, .own_record = own.record};
  SweepShadowRecordsTask sweep(inUse(live), cache_.str());
  run(sweep);
  for (const ShadowRecord& kept : devices) EXPECT_TRUE(stored(kept)) << kept.record;

  const ShadowRecord newest = device("new");
  IndexShadowRecordTask past(newest, inUse(live), cache_.str());
  run(past);
  EXPECT_TRUE(stored(own)) << "the service's own device went as the oldest";
  EXPECT_TRUE(std::filesystem::exists(cache_.path() / own.database));
  EXPECT_FALSE(stored(devices[1])) << "the oldest shadow's device stayed";
  EXPECT_TRUE(stored(newest));
  EXPECT_EQ(indexedRecords().size(), kMaxShadowRecords + 1);
}

// A record the store refuses to delete holds up no later device: it stays
// indexed with its file, for a later trim, and the next oldest goes in its
// place. Each device set up afterwards is indexed, so the bound still holds
// for them; once the store deletes again, the refused one goes first.
TEST_F(ShadowRecordIndexTest, ARecordTheStoreRefusesToDeleteHoldsUpNoLaterDevice) {
  const std::vector<ShadowRecord> devices = fullIndex();
  store_.ThrowOnDeleteOf(devices[0].record);
  for (const char* name : {"new-1", "new-2"}) {
    IndexShadowRecordTask task(device(name), inUse(), cache_.str());
    run(task);
  }
  std::vector<std::string> indexed = indexedRecords();
  EXPECT_NE(std::find(indexed.begin(), indexed.end(), "new-2"), indexed.end())
      << "a device set up after the refusal was never indexed";
  EXPECT_TRUE(stored(devices[0])) << "the store was told to keep it";
  EXPECT_NE(std::find(indexed.begin(), indexed.end(), devices[0].record), indexed.end());
  EXPECT_FALSE(stored(devices[1]));
  EXPECT_FALSE(stored(devices[2]));
  EXPECT_EQ(indexed.size(), kMaxShadowRecords);

  store_.ThrowOnDeleteOf("");
  IndexShadowRecordTask after(device("new-3"), inUse(), cache_.str());
  run(after);
  EXPECT_FALSE(stored(devices[0]));
  EXPECT_TRUE(stored(devices[3]));
  EXPECT_EQ(indexedRecords().size(), kMaxShadowRecords);
}

// A database file that could not be removed (held: UnremovableFile) by
// each removal that gives a device back is told to the host, naming the
// task, and stays named on the index, with its record's entry or alone;
// once it can go, a later sweep or trim takes it, and
// the index names it no more.
TEST_F(ShadowRecordIndexTest, AFileThatCouldNotBeRemovedIsToldAndGoesLater) {
  const std::vector<Removal> rows = removalsOfListedFiles();
  for (const Removal& row : rows) {
    SCOPED_TRACE(row.name);
    storeIndex({});
    std::filesystem::path stuck;
    const std::unique_ptr<Task> task = row.make(stuck);
    std::optional<UnremovableFile> held;
    const std::vector<std::string> errors = runTold(*task, [&] { held.emplace(stuck); });
    EXPECT_EQ(errors.size(), 1u) << "the failed removal was not told once";
    const std::string told = errors.empty() ? "" : errors[0];
    for (const std::string& part :
         {std::string(row.task), std::string("removal"), stuck.filename().string()}) {
      EXPECT_NE(told.find(part), std::string::npos) << told;
    }
    std::vector<std::string> named = indexedDatabases();
    EXPECT_NE(std::find(named.begin(), named.end(), stuck.filename().string()), named.end())
        << "nothing names the file that stayed";

    held->Release();
    SweepShadowRecordsTask sweep(inUse(), cache_.str());
    run(sweep);
    IndexShadowRecordTask later(device("later"), inUse(), cache_.str());
    run(later);
    EXPECT_FALSE(std::filesystem::exists(stuck)) << "the file was never tried again";
    named = indexedDatabases();
    EXPECT_EQ(std::find(named.begin(), named.end(), stuck.filename().string()), named.end());
  }
}

// A replaced device's file that stays unremovable start after start, while
// a new device is set up after each: every start's sweep tries it again and
// tells the host once, the index names it once, alone, beside the shadows'
// full bound and nothing more, and no later device is held up. After N
// starts and 4N more all that is as the first start left it; once the file
// can go, the next sweep takes it and its entry.
TEST_F(ShadowRecordIndexTest, AFileListedAloneStartAfterStartIsToldOnceEachAndNamedOnce) {
  std::vector<ShadowRecord> devices = fullIndex();
  const std::filesystem::path stuck = cache_.path() / devices.back().database;
  const ShadowRecord replaced{devices.back().record, fileNamed("replaced-new")};
  WriteFileBytes((cache_.path() / replaced.database).string(), "db");
  UnremovableFile held(stuck);
  IndexShadowRecordTask replace(replaced, inUse({.records = {replaced.record}}), cache_.str());
  EXPECT_EQ(runTold(replace).size(), 1u);
  const auto start = [&](std::size_t r) {
    SweepShadowRecordsTask sweep(inUse(), cache_.str());
    EXPECT_EQ(runTold(sweep).size(), 1u) << "start " << r;
    IndexShadowRecordTask next(device("after-" + std::to_string(r)), inUse(), cache_.str());
    EXPECT_TRUE(runTold(next).empty()) << "start " << r;
  };
  const auto named = [&] {
    const std::vector<std::string> files = indexedDatabases();
    return std::count(files.begin(), files.end(), stuck.filename().string());
  };
  start(0);
  const std::size_t entries = indexedRecords().size();
  EXPECT_EQ(entries, kMaxShadowRecords + 1);
  RunNThen4NRounds(3, start, [&](std::size_t r) {
    EXPECT_EQ(named(), 1);
    EXPECT_EQ(indexedRecords().size(), entries);
    const std::string newest = "after-" + std::to_string(r - 1);
    EXPECT_TRUE(stored({newest, fileNamed(newest)})) << "the newest device went";
  });
  held.Release();
  SweepShadowRecordsTask sweep(inUse(), cache_.str());
  EXPECT_TRUE(runTold(sweep).empty());
  EXPECT_FALSE(std::filesystem::exists(stuck));
  EXPECT_EQ(named(), 0);
  EXPECT_EQ(indexedRecords().size(), kMaxShadowRecords);
}

// An earlier release's record is the one other name of its device's file:
// while the file can neither be removed nor listed on the index (the
// index's write refused), the record stays, and a later claim's move takes
// both once the file can go.
TEST_F(ShadowRecordIndexTest, AnEarlierRecordStaysWhileItsStuckFileIsNamedNowhereElse) {
  store(kEarlier, "a");
  store(kCurrent, "b");
  std::optional<UnremovableFile> held;
  AdoptEarlierShadowRecordTask adopt(kEarlier, kCurrent, location(), inUse());
  const std::vector<std::string> errors = runTold(adopt, [&] {
    held.emplace(fileOf("a"));
    store_.ThrowOnSet(1);
  });
  store_.ThrowOnSet(0);
  EXPECT_EQ(errors.size(), 2u) << "the failed removal and the refused write were not both told";
  EXPECT_EQ(deviceUnder(kEarlier), "a") << "the file's one other name went";
  EXPECT_TRUE(indexedDatabases().empty());

  held->Release();
  AdoptEarlierShadowRecordTask again(kEarlier, kCurrent, location(), inUse());
  run(again);
  EXPECT_FALSE(std::filesystem::exists(fileOf("a")));
  EXPECT_EQ(deviceUnder(kEarlier), std::nullopt);
  EXPECT_EQ(deviceUnder(kCurrent), "b");
}

// A device made anew under the same record replaces the file of the one
// before it.
TEST_F(ShadowRecordIndexTest, ARecordIndexedWithAnotherFileRemovesTheFileBefore) {
  const ShadowRecord before = device("r");
  storeIndex({before});
  const ShadowRecord after{"r", fileNamed("r-new")};
  WriteFileBytes((cache_.path() / after.database).string(), "db");
  IndexShadowRecordTask index(after, inUse({.records = {after.record}}), cache_.str());
  run(index);
  EXPECT_FALSE(std::filesystem::exists(cache_.path() / before.database));
  EXPECT_TRUE(stored(after));
  EXPECT_EQ(indexedRecords(), std::vector<std::string>{"r"});
}

// Files given up for removal, as the store and the live shadows name them:
// only a file neither names goes, and a store that does not answer has
// nothing removed.
TEST_F(ShadowRecordIndexTest, AFileGoesOnlyWhenNoStoredDeviceNamesIt) {
  const ShadowRecord indexed = device("indexed");
  storeIndex({indexed});
  const ShadowRecord live = device("live");
  const ShadowRecord unnamed = device("unnamed");
  const std::vector<std::string> names = {indexed.database, live.database, unnamed.database,
                                          fileNamed("not-there")};
  using Mode = InMemorySecretStore::FailMode;
  for (const Mode mode : {Mode::kReadsFail, Mode::kThrows, Mode::kNone}) {
    SCOPED_TRACE("fail mode " + std::to_string(static_cast<int>(mode)));
    store_.set_fail_mode(mode);
    ForgetUnindexedDatabasesTask forget(names, inUse({.databases = {live.database}}), cache_.str());
    run(forget);
    store_.set_fail_mode(Mode::kNone);
    EXPECT_TRUE(stored(indexed));
    EXPECT_TRUE(stored(live));
    EXPECT_EQ(stored(unnamed), mode != Mode::kNone);
  }
  EXPECT_EQ(indexedRecords(), std::vector<std::string>{"indexed"});
}

// Each removal reads what live shadows use as it runs, not as it was
// queued: a device reopened after its removal was queued stays, and one
// whose peer left meanwhile may go. Each row queues its tasks over a full
// index (r0 oldest), then runs them in order, each with the live set given.
TEST_F(ShadowRecordIndexTest, RemovalsSpareWhatIsInUseWhenTheyRun) {
  LiveStoredDevices live;
  const auto gate = std::make_shared<StoredDevicesInUse>([&] { return live; });
  const auto uses = [](std::vector<std::string> records, std::vector<std::string> databases = {}) {
    return LiveStoredDevices{.records = std::move(records), .databases = std::move(databases)};
  };
  struct Row {
    const char* name;
    // What is in use as the tasks are queued.
    LiveStoredDevices queued_with;
    std::function<std::vector<std::unique_ptr<Task>>()> queue;
    // What is in use as each queued task runs.
    std::vector<LiveStoredDevices> running;
    std::vector<std::string> kept;
    std::vector<std::string> gone;
  };
  const auto indexing = [&](std::vector<std::string> records) {
    std::vector<std::unique_ptr<Task>> tasks;
    for (const std::string& record : records) {
      tasks.push_back(std::make_unique<IndexShadowRecordTask>(device(record), gate, cache_.str()));
    }
    return tasks;
  };
  const auto one = [](std::unique_ptr<Task> task) {
    std::vector<std::unique_ptr<Task>> tasks;
    tasks.push_back(std::move(task));
    return tasks;
  };
  const std::vector<Row> rows = {
      {"AReopenBeforeTheTrimRuns",
       {},
       [&] { return indexing({"new"}); },
       {uses({"r0"})},
       {"r0", "new"},
       {"r1"}},
      {"AReopenBetweenTwoQueuedTrims",
       {},
       [&] {
         return indexing({"new1", "new2"});
       },
       {uses({}), uses({"r1"})},
       {"r1", "new1", "new2"},
       {"r0", "r2"}},
      {"AReopenOfTheFileAlone",
       {},
       [&] { return indexing({"new"}); },
       {uses({}, {fileNamed("r0")})},
       {"r0", "new"},
       {"r1"}},
      {"ALeaveBeforeTheTrimRuns",
       uses({"r0"}),
       [&] { return indexing({"new"}); },
       {uses({})},
       {"r1", "new"},
       {"r0"}},
      {"AReopenBeforeTheForgetRuns",
       {},
       [&] {
         return one(std::make_unique<ForgetShadowRecordTask>(device("r3"), gate, cache_.str()));
       },
       {uses({"r3"}, {fileNamed("r3")})},
       {"r3"},
       {}},
      {"AFileOpenedBeforeTheFileSweepRuns",
       {},
       [&] {
         return one(std::make_unique<ForgetUnindexedDatabasesTask>(
             std::vector<std::string>{device("loose").database}, gate, cache_.str()));
       },
       {uses({}, {fileNamed("loose")})},
       {"loose"},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<ShadowRecord> full;
    for (std::size_t i = 0; i < kMaxShadowRecords; ++i)
      full.push_back(device("r" + std::to_string(i)));
    storeIndex(full);
    live = row.queued_with;
    std::vector<std::unique_ptr<Task>> queued = row.queue();
    ASSERT_EQ(queued.size(), row.running.size());
    for (std::size_t i = 0; i < queued.size(); ++i) {
      live = row.running[i];
      run(*queued[i]);
    }
    for (const std::string& record : row.kept) {
      EXPECT_TRUE(stored({record, fileNamed(record)})) << record << " went";
    }
    for (const std::string& record : row.gone) {
      std::vector<std::uint8_t> value;
      EXPECT_TRUE(store_.Get(record, &value) && value.empty()) << record << "'s record stayed";
      EXPECT_FALSE(std::filesystem::exists(cache_.path() / fileNamed(record)))
          << record << "'s file stayed";
    }
  }
}

// A connection that still holds a database file as a task removes it (a
// shadow's context shutting down on another thread, a read in flight): the
// file stays while it is held, its connection goes on writing, and it goes
// as the connection closes; the index names it no longer after the next
// sweep. Also with a start (a sweep under a new index's users) between the
// removal and the close.
TEST_F(ShadowRecordIndexTest, AFileAConnectionStillHoldsGoesAsItCloses) {
  const std::vector<Removal> rows = removalsOfEachKind();
  for (const bool start_between : {false, true}) {
    for (const Removal& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (start_between ? ", a start between" : ""));
      storeIndex({});
      std::filesystem::path held;
      const std::unique_ptr<Task> task = row.make(held);
      // The holder's file is a real database, open and written to.
      std::filesystem::remove(held);
      auto conn = std::make_unique<db::Conn>(held.c_str(), Bytes("0123456789abcdef"));
      conn->Exec("CREATE TABLE t (v INTEGER)");

      std::vector<std::filesystem::path> others;
      for (const auto& file : std::filesystem::directory_iterator(cache_.path())) {
        if (file.path() != held) others.push_back(file.path());
      }

      EXPECT_TRUE(runTold(*task).empty());
      EXPECT_TRUE(std::filesystem::exists(held)) << "removed under its connection";
      // The held file takes no other device's place.
      for (const auto& other : others) EXPECT_TRUE(std::filesystem::exists(other)) << other;
      EXPECT_NO_THROW(conn->Exec("INSERT INTO t VALUES (1)"));
      if (start_between) {
        SweepShadowRecordsTask start(inUse(), cache_.str());
        run(start);
        EXPECT_TRUE(std::filesystem::exists(held)) << "removed under its connection at a start";
        EXPECT_NO_THROW(conn->Exec("INSERT INTO t VALUES (2)"));
      }

      conn.reset();
      EXPECT_FALSE(std::filesystem::exists(held)) << "the file stayed once its connection closed";
      SweepShadowRecordsTask sweep(inUse(), cache_.str());
      run(sweep);
      const std::vector<std::string> named = indexedDatabases();
      EXPECT_EQ(std::find(named.begin(), named.end(), held.filename().string()), named.end());
    }
  }
}

// Each removal that takes a database file away tells the gate its path,
// once: what shadows stored in that file is held there no more. One a
// connection still holds is told only once it is gone, as a later sweep
// finds the file it keeps naming; once the gate's owner went, nothing is.
TEST_F(ShadowRecordIndexTest, EachFileARemovalTakesAwayIsToldThroughTheGate) {
  const std::vector<Removal> listed = removalsOfListedFiles();
  for (const Removal& row : removalsOfEachKind()) {
    const bool stays_listed = std::any_of(listed.begin(), listed.end(), [&](const Removal& l) {
      return std::string(l.name) == row.name;
    });
    for (const bool held_open : {false, true}) {
      if (held_open && !stays_listed) continue;
      SCOPED_TRACE(std::string(row.name) + (held_open ? ", held open" : ""));
      storeIndex({});
      std::filesystem::path file;
      const std::unique_ptr<Task> task = row.make(file);
      std::unique_ptr<db::Conn> conn;
      if (held_open) {
        std::filesystem::remove(file);
        conn = std::make_unique<db::Conn>(file.c_str(), Bytes("0123456789abcdef"));
      }
      removed_.clear();
      run(*task);
      if (held_open) {
        EXPECT_THAT(removed_, ::testing::IsEmpty()) << "told while a connection held it";
        conn.reset();
        EXPECT_THAT(removed_, ::testing::ElementsAre(file.string()))
            << "not told as its last connection closed";
        // The sweep finds the name it still lists gone, and tells again.
        removed_.clear();
        SweepShadowRecordsTask sweep(inUse(), cache_.str());
        run(sweep);
      }
      EXPECT_THAT(removed_, ::testing::ElementsAre(file.string()));
    }
  }
  const std::shared_ptr<StoredDevicesInUse> gate = inUse();
  gate->Detach({});
  const ShadowRecord forgotten = device("after");
  storeIndex({forgotten});
  removed_.clear();
  ForgetShadowRecordTask task(forgotten, gate, cache_.str());
  run(task);
  EXPECT_FALSE(std::filesystem::exists(cache_.path() / forgotten.database));
  EXPECT_THAT(removed_, ::testing::IsEmpty());
}

// A device whose record went while its file stayed (a connection still held
// it, or it could not be removed) is no stored device any more: its file is
// named alone and counts in no bound, so the next device set up past a full
// index takes no other device's place for it, whichever task let the record
// go.
TEST_F(ShadowRecordIndexTest, AFileLeftByAGoneRecordTakesNoDevicesPlace) {
  struct Row {
    const char* name;
    bool held_open;  // else unremovable
    std::function<std::unique_ptr<Task>(const ShadowRecord&)> forget;
  };
  const std::vector<Row> rows = {
      {"ForgottenWhileHeld", true,
       [&](const ShadowRecord& gone) {
         return std::make_unique<ForgetShadowRecordTask>(gone, inUse(), cache_.str());
       }},
      {"ForgottenUnremovable", false,
       [&](const ShadowRecord& gone) {
         return std::make_unique<ForgetShadowRecordTask>(gone, inUse(), cache_.str());
       }},
      {"SweptWhileHeld", true,
       [&](const ShadowRecord& gone) {
         store_.Delete(gone.record);
         return std::make_unique<SweepShadowRecordsTask>(inUse(), cache_.str());
       }},
      {"SweptUnremovable", false,
       [&](const ShadowRecord& gone) {
         store_.Delete(gone.record);
         return std::make_unique<SweepShadowRecordsTask>(inUse(), cache_.str());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    storeIndex({});
    const std::vector<ShadowRecord> devices = fullIndex();
    const ShadowRecord& gone = devices.back();
    const std::filesystem::path file = cache_.path() / gone.database;
    std::unique_ptr<db::Conn> conn;
    std::optional<UnremovableFile> stuck;
    if (row.held_open) {
      std::filesystem::remove(file);
      conn = std::make_unique<db::Conn>(file.c_str(), Bytes("0123456789abcdef"));
      conn->Exec("CREATE TABLE t (v INTEGER)");
    }
    const std::unique_ptr<Task> forget = row.forget(gone);
    (void)runTold(*forget, [&] {
      if (!row.held_open) stuck.emplace(file);
    });

    const ShadowRecord newest = device("new");
    IndexShadowRecordTask past(newest, inUse(), cache_.str());
    run(past);
    EXPECT_TRUE(stored(devices[0])) << "the oldest device went in place of a gone record";
    EXPECT_TRUE(stored(newest));
    const std::vector<std::string> records = indexedRecords();
    EXPECT_EQ(std::find(records.begin(), records.end(), gone.record), records.end())
        << "the index still names the gone record";
    const std::vector<std::string> named = indexedDatabases();
    EXPECT_NE(std::find(named.begin(), named.end(), gone.database), named.end())
        << "nothing names the file that stayed";

    conn.reset();
    if (stuck) stuck->Release();
    SweepShadowRecordsTask sweep(inUse(), cache_.str());
    run(sweep);
    EXPECT_FALSE(std::filesystem::exists(file));
    const std::vector<std::string> after = indexedDatabases();
    EXPECT_EQ(std::find(after.begin(), after.end(), gone.database), after.end());
    for (const auto& entry : std::filesystem::directory_iterator(cache_.path())) {
      std::filesystem::remove_all(entry.path());
    }
  }
}

// Shadows forgotten while a connection still holds their files, round after
// round: after N rounds and 4N more, the cache directory and the index hold
// what the first round left.
TEST_F(ShadowRecordIndexTest, FilesForgottenWhileHeldAreGivenBackOverALongRun) {
  const auto files = [&] {
    return static_cast<std::size_t>(std::distance(
        std::filesystem::directory_iterator(cache_.path()), std::filesystem::directory_iterator()));
  };
  const auto round = [&](std::size_t r) {
    const ShadowRecord shadow = device("s" + std::to_string(r));
    IndexShadowRecordTask indexed(shadow, inUse({.records = {shadow.record}}), cache_.str());
    run(indexed);
    const std::filesystem::path held = cache_.path() / shadow.database;
    std::filesystem::remove(held);
    auto conn = std::make_unique<db::Conn>(held.c_str(), Bytes("0123456789abcdef"));
    conn->Exec("CREATE TABLE t (v INTEGER)");
    ForgetShadowRecordTask forget(shadow, inUse(), cache_.str());
    run(forget);
    conn->Exec("INSERT INTO t VALUES (1)");
    conn.reset();
    SweepShadowRecordsTask sweep(inUse(), cache_.str());
    run(sweep);
  };
  round(0);
  const std::size_t first_files = files();
  const std::size_t first_entries = indexedDatabases().size();
  RunNThen4NRounds(3, round, [&](std::size_t) {
    EXPECT_EQ(files(), first_files);
    EXPECT_EQ(indexedDatabases().size(), first_entries);
  });
}

// A store whose reads fail while its writes still land: every task that
// keeps the index leaves it as it was, with the devices it lists, rather
// than write over it as if it were empty.
TEST_F(ShadowRecordIndexTest, AnIndexTheStoreDoesNotAnswerIsNeverWrittenOver) {
  const ShadowRecord a = device("a");
  const ShadowRecord b = device("b");
  const ShadowRecord newcomer = device("newcomer");
  const ShadowRecord dropped = device("dropped");
  struct Row {
    const char* name;
    std::function<std::unique_ptr<Task>()> make;
  };
  const std::vector<Row> rows = {
      {"IndexANewDevice",
       [&] { return std::make_unique<IndexShadowRecordTask>(newcomer, inUse(), cache_.str()); }},
      {"SweepAtAStart",
       [&] { return std::make_unique<SweepShadowRecordsTask>(inUse(), cache_.str()); }},
      {"ForgetAnotherDevice",
       [&] { return std::make_unique<ForgetShadowRecordTask>(dropped, inUse(), cache_.str()); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    storeIndex({a, b});
    store_.set_fail_mode(InMemorySecretStore::FailMode::kReadsFail);
    const std::unique_ptr<Task> task = row.make();
    run(*task);
    store_.set_fail_mode(InMemorySecretStore::FailMode::kNone);
    EXPECT_EQ(indexedRecords(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(stored(a));
    EXPECT_TRUE(stored(b));
  }
  EXPECT_FALSE(stored(dropped)) << "a dropped device's record and file go all the same";
}

// A task of the index that fails tells the host which task it was and what
// failed: a write or a removal that failed is not reported as an index that
// could not be read, and an index that could not be read still says so.
TEST_F(ShadowRecordIndexTest, AFailedTaskSaysWhichTaskAndWhatFailed) {
  const ShadowRecord newcomer = device("newcomer");
  const ShadowRecord dropped = device("dropped");
  struct Row {
    const char* name;
    std::function<std::unique_ptr<Task>()> make;
    std::function<void()> arm;
    // What the line says, and what it must not.
    std::vector<std::string> says;
    std::string never;
  };
  const std::string unread = "failed to read the shadows' device-key index";
  const std::vector<Row> rows = {
      {"TheIndexWriteFails",
       [&] { return std::make_unique<IndexShadowRecordTask>(newcomer, inUse(), cache_.str()); },
       [&] { store_.ThrowOnSet(1); },
       {"IndexShadowRecordTask", "secret store write failed"},
       unread},
      {"TheRecordsRemovalFails",
       [&] { return std::make_unique<ForgetShadowRecordTask>(dropped, inUse(), cache_.str()); },
       [&] { store_.set_fail_mode(InMemorySecretStore::FailMode::kThrows); },
       {"ForgetShadowRecordTask", "secret store unavailable"},
       unread},
      {"TheIndexIsUnanswered",
       [&] { return std::make_unique<SweepShadowRecordsTask>(inUse(), cache_.str()); },
       [&] { store_.set_fail_mode(InMemorySecretStore::FailMode::kReadsFail); },
       {"SweepShadowRecordsTask", "device-key index", "read"},
       ""},
      // A file renamed over the swept one once checked, then the name taken
      // again: the line says where that file waits.
      {"ASweptFileCannotGoBack",
       [&] {
         const ShadowRecord swept = device("swept");
         storeIndex({swept});
         store_.Delete(swept.record);
         return std::make_unique<SweepShadowRecordsTask>(inUse(), cache_.str());
       },
       [&] {
         const std::filesystem::path swept = cache_.path() / fileNamed("swept");
         WriteFileBytes((cache_.path() / "over").string(), "renamed over it");
         db::SetRemovalHookForTests([this, swept](db::RemovalStep step) {
           if (step == db::RemovalStep::kChecked)
             std::filesystem::rename(cache_.path() / "over", swept);
           if (step == db::RemovalStep::kMovedAside) WriteFileBytes(swept.string(), "the host's");
         });
       },
       {"SweepShadowRecordsTask", db::SetAsideName((cache_.path() / fileNamed("swept")).string())},
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    storeIndex({});
    const std::unique_ptr<Task> task = row.make();
    const std::vector<std::string> errors = runTold(*task, row.arm);
    store_.set_fail_mode(InMemorySecretStore::FailMode::kNone);
    store_.ThrowOnSet(0);
    db::SetRemovalHookForTests(nullptr);
    ASSERT_EQ(errors.size(), 1u) << "the failure was not reported once";
    for (const std::string& part : row.says) {
      EXPECT_NE(errors[0].find(part), std::string::npos) << errors[0];
    }
    if (!row.never.empty()) {
      EXPECT_EQ(errors[0].find(row.never), std::string::npos) << errors[0];
    }
  }
}

// A device record under the earlier name, the current one, both or
// neither, as the store holds them before the move and after it.
struct EarlierRecordCase {
  const char* name;
  // A device id, "damaged" for bytes that are no record, or none.
  std::optional<std::string> earlier;
  std::optional<std::string> current;
  bool reads_fail;
  // Whether a live shadow has the earlier device's file open as the task
  // runs (claimed after the task was queued).
  bool earlier_file_in_use;
  // What the current name holds after the move, none for nothing.
  std::optional<std::string> current_after;
  bool earlier_stays;
  bool earlier_file_stays;
};

void PrintTo(const EarlierRecordCase& row, std::ostream* out) { *out << row.name; }

class AdoptEarlierShadowRecordTest : public ShadowRecordIndexTest,
                                     public ::testing::WithParamInterface<EarlierRecordCase> {};

TEST_P(AdoptEarlierShadowRecordTest, AnEarlierRecordIsMovedOnceOrGivenBack) {
  const EarlierRecordCase& row = GetParam();
  if (row.earlier) store(kEarlier, *row.earlier);
  if (row.current) store(kCurrent, *row.current);
  if (row.reads_fail) store_.set_fail_mode(InMemorySecretStore::FailMode::kReadsFail);
  LiveStoredDevices live;
  if (row.earlier_file_in_use) live.databases.push_back(fileOf(*row.earlier).filename().string());
  AdoptEarlierShadowRecordTask adopt(kEarlier, kCurrent, location(), inUse(live));
  run(adopt);
  store_.set_fail_mode(InMemorySecretStore::FailMode::kNone);

  EXPECT_EQ(deviceUnder(kCurrent), row.current_after);
  EXPECT_EQ(deviceUnder(kEarlier).has_value(), row.earlier_stays);
  if (row.earlier && *row.earlier != "damaged") {
    EXPECT_EQ(std::filesystem::exists(fileOf(*row.earlier)), row.earlier_file_stays);
  }
  if (row.current) {
    EXPECT_TRUE(std::filesystem::exists(fileOf(*row.current)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, AdoptEarlierShadowRecordTest,
    ::testing::Values(EarlierRecordCase{"NoEarlierRecord", std::nullopt, "b", false, false, "b",
                                        false, false},
                      EarlierRecordCase{"MovedWhereNoneIsStored", "a", std::nullopt, false, false,
                                        "a", false, true},
                      EarlierRecordCase{"BesideAnotherDeviceGoesWithItsFile", "a", "b", false,
                                        false, "b", false, false},
                      EarlierRecordCase{"BesideAnotherDeviceKeepsAFileInUse", "a", "b", false, true,
                                        "b", false, true},
                      EarlierRecordCase{"TheSameDeviceUnderBothKeepsItsFile", "a", "a", false,
                                        false, "a", false, true},
                      EarlierRecordCase{"DamagedIsNeverMoved", "damaged", std::nullopt, false,
                                        false, std::nullopt, false, false},
                      EarlierRecordCase{"AnUnreachableStoreDecidesNothing", "a", std::nullopt, true,
                                        false, std::nullopt, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase::testing
