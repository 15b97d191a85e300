// The index of the shadows' stored devices as a hostile or damaged store
// may hand it back: it removes files only inside the cache directory, and
// past its bound only the oldest records no live shadow uses.

#include "service/shadow_record_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/shadow_records.pb.h"
#include "core/context.h"
#include "core/protocol_constants.h"
#include "runtime/db_test_support.h"
#include "runtime/task_input.h"
#include "support/in_memory_secret_store.h"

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
  std::vector<std::string> indexedRecords() {
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> records;
    if (!store_.Get(kSSKShadowRecords, &bytes) || bytes.empty()) return records;
    client::SavedShadowRecords index;
    EXPECT_TRUE(index.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    for (const auto& entry : index.records()) records.push_back(entry.record());
    return records;
  }
  void run(Task& task) {
    TaskInput input;
    input.secret_store = &store_;
    task.SetContext(Context::NewMainThreadContext(Context::JB_SERVICE));
    EXPECT_TRUE(task.Run(input).empty());
  }
  // A stored device: its record, and a file in the cache directory.
  ShadowRecord device(const std::string& name) {
    store_.Set(name, {1, 2, 3});
    WriteFileBytes((cache_.path() / (name + ".db")).string(), "db");
    return {name, name + ".db"};
  }
  bool stored(const ShadowRecord& entry) {
    std::vector<std::uint8_t> value;
    return store_.Get(entry.record, &value) && !value.empty() &&
           std::filesystem::exists(cache_.path() / entry.database);
  }

  InMemorySecretStore store_;
  TempDir cache_;
  TempDir elsewhere_;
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
  SweepShadowRecordsTask sweep(cache_.str());
  run(sweep);
  EXPECT_TRUE(std::filesystem::exists(victim));
  EXPECT_TRUE(std::filesystem::exists(cache_.path()));
  EXPECT_TRUE(indexedRecords().empty());
}

// Past the bound, the oldest not in use goes with its file; one in use
// stays however old, and one indexed again counts as the newest.
TEST_F(ShadowRecordIndexTest, PastTheBoundTheOldestNotInUseGoesWithItsFile) {
  std::vector<ShadowRecord> devices;
  for (std::size_t i = 0; i < kMaxShadowRecords; ++i) {
    devices.push_back(device("r" + std::to_string(i)));
  }
  storeIndex(devices);
  // r1 set up again: now the newest.
  IndexShadowRecordTask again(devices[1], {devices[1].record}, cache_.str());
  run(again);
  const ShadowRecord newest = device("new");
  IndexShadowRecordTask past(newest, {devices[0].record, newest.record}, cache_.str());
  run(past);
  EXPECT_TRUE(stored(devices[0])) << "a record in use went";
  EXPECT_TRUE(stored(devices[1])) << "the record set up again went as the oldest";
  EXPECT_FALSE(stored(devices[2]));
  EXPECT_FALSE(std::filesystem::exists(cache_.path() / devices[2].database));
  for (std::size_t i = 3; i < devices.size(); ++i) EXPECT_TRUE(stored(devices[i])) << i;
  EXPECT_TRUE(stored(newest));
  EXPECT_EQ(indexedRecords().size(), kMaxShadowRecords);
}

// A device made anew under the same record replaces the file of the one
// before it.
TEST_F(ShadowRecordIndexTest, ARecordIndexedWithAnotherFileRemovesTheFileBefore) {
  const ShadowRecord before = device("r");
  storeIndex({before});
  const ShadowRecord after{"r", "r-new.db"};
  WriteFileBytes((cache_.path() / after.database).string(), "db");
  IndexShadowRecordTask index(after, {after.record}, cache_.str());
  run(index);
  EXPECT_FALSE(std::filesystem::exists(cache_.path() / before.database));
  EXPECT_TRUE(stored(after));
  EXPECT_EQ(indexedRecords(), std::vector<std::string>{"r"});
}

}  // namespace
}  // namespace jexobase::testing
