#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/db/user_db.h"
#include "runtime/task.h"
#include "service/stored_devices_in_use.h"

namespace jexobase {

// The index of the persistent device-key records the service keeps for other
// instances (its shadows), and of its own, stored in the host's secret store
// beside them, each with the database file its device opened in the
// service's cache directory. A record set up anew (its device lost) names
// another file: the one named before goes. A record that a later shadow may reopen stays while it
// is among the kMaxShadowRecords set up most recently; past that, the oldest that no live shadow
// uses go, record and file together, when a record is indexed and when what used one goes. A file
// whose record is gone is never opened again, and goes at the next start. The index names only
// files in the cache directory, by their bare names. Every task here that
// removes a record or a file does it through `in_use`, which tells what live
// shadows use as it runs; none removes what they use. A file that a
// connection still holds (a shadow's context still shutting down, a read in
// flight) goes as its last connection closes (db::RemoveDatabaseFile), and
// stays on the index until a later sweep finds it gone. A file that could
// not be removed is told to the host, and stays on the index until it is gone:
// under its record's entry, or, once nothing else names it (a replaced
// device's, an earlier release's), listed alone, with no record and
// counted in no bound, for each sweep to try again.
inline constexpr std::size_t kMaxShadowRecords = 16;

// The bare name of the database file at `location`, in its cache directory.
std::string CachedDatabaseName(const db::UserDBLocation& location);

// Of the bare names `names`, those the index `stored` (as the host's store
// holds it; empty for none) names no file of. One that does not parse
// throws ProtobufParseException.
std::vector<std::string> UnindexedDatabases(std::vector<std::string> names,
                                            const std::vector<std::uint8_t>& stored);

// One record of the index, as a shadow's completion names it.
struct ShadowRecord {
  // The record's name in the secret store.
  std::string record;
  // The database file's name in the cache directory; empty when in memory.
  std::string database;
};

// Puts `entry` last in the index, as the one set up most recently. A file
// the index named for the same record before is another, replaced, device's:
// it goes. Then, past kMaxShadowRecords, the oldest records that no live
// shadow uses go with their files.
class IndexShadowRecordTask : public Task {
 public:
  IndexShadowRecordTask(ShadowRecord entry, std::shared_ptr<StoredDevicesInUse> in_use,
                        std::string cache_dir);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "IndexShadowRecordTask"; }
  bool CallsHostApp() const override { return false; }

 private:
  ShadowRecord entry_;
  std::shared_ptr<StoredDevicesInUse> in_use_;
  std::string cache_dir_;
};

// Deletes `entry`'s record and file and takes it off the index: for a
// record no later shadow names. A file that stays is named alone.
class ForgetShadowRecordTask : public Task {
 public:
  ForgetShadowRecordTask(ShadowRecord entry, std::shared_ptr<StoredDevicesInUse> in_use,
                         std::string cache_dir);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "ForgetShadowRecordTask"; }
  bool CallsHostApp() const override { return false; }

 private:
  ShadowRecord entry_;
  std::shared_ptr<StoredDevicesInUse> in_use_;
  std::string cache_dir_;
};

// Reopens, under `current`, a persistent device record that an earlier
// release stored under another name (`earlier`), once: the record moves to
// `current` when no record is stored there, and `earlier` is deleted
// either way. When `current` already names a device, the earlier one is
// never opened again: it goes with its database file, found at `location`
// under the earlier record's device id, unless a live shadow uses either (a
// file that could not go is listed on the index alone before the earlier
// record goes). A record that does not parse is never moved. Queued before the shadow's
// first load, which then finds the moved record at `current`.
class AdoptEarlierShadowRecordTask : public Task {
 public:
  AdoptEarlierShadowRecordTask(std::string earlier, std::string current,
                               db::UserDBLocation location,
                               std::shared_ptr<StoredDevicesInUse> in_use);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "AdoptEarlierShadowRecordTask"; }
  bool CallsHostApp() const override { return false; }

 private:
  std::string earlier_;
  std::string current_;
  db::UserDBLocation location_;
  std::shared_ptr<StoredDevicesInUse> in_use_;
};

// Removes the database files `names` from the cache directory, each unless
// the index names it or a live shadow uses it: a stored device's file stays
// whatever else names it. A store that cannot be read removes nothing. A
// file that could not be removed is told to the host; the next start's look
// finds it again.
class ForgetUnindexedDatabasesTask : public Task {
 public:
  ForgetUnindexedDatabasesTask(std::vector<std::string> names,
                               std::shared_ptr<StoredDevicesInUse> in_use, std::string cache_dir);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "ForgetUnindexedDatabasesTask"; }
  bool CallsHostApp() const override { return false; }

 private:
  std::vector<std::string> names_;
  std::shared_ptr<StoredDevicesInUse> in_use_;
  std::string cache_dir_;
};

// At a start, and once a peer's shadows went: every indexed record the store
// no longer holds (the store trimmed it, a peer cleared it) goes off the
// index, with its file, unless a live shadow uses either; then, past
// kMaxShadowRecords, the oldest records no live shadow uses go with their
// files, as at indexing. It reads what is in use as it runs, so one queued
// covers every shadow gone before it begins: `queued` is set while one is
// queued and has not begun (or was dropped unrun), and its queuer asks for
// no other meanwhile.
class SweepShadowRecordsTask : public Task {
 public:
  SweepShadowRecordsTask(
      std::shared_ptr<StoredDevicesInUse> in_use, std::string cache_dir,
      std::shared_ptr<std::atomic<bool>> queued = std::make_shared<std::atomic<bool>>(true));
  ~SweepShadowRecordsTask() override;
  SweepShadowRecordsTask(const SweepShadowRecordsTask&) = delete;
  SweepShadowRecordsTask& operator=(const SweepShadowRecordsTask&) = delete;
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "SweepShadowRecordsTask"; }
  bool CallsHostApp() const override { return false; }

 private:
  std::shared_ptr<StoredDevicesInUse> in_use_;
  std::string cache_dir_;
  std::shared_ptr<std::atomic<bool>> queued_;
  bool begun_ = false;
};

}  // namespace jexobase
