#include "service/shadow_record_index.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "api/i_app_common.h"
#include "api/i_secret_store.h"
#include "client/identity_announcement.pb.h"
#include "client/shadow_records.pb.h"
#include "core/log_level.h"
#include "core/proto_parse.h"
#include "core/proto_serialize.h"
#include "core/protocol_constants.h"
#include "runtime/db/database_file_removal.h"
#include "runtime/host_app_required.h"
#include "runtime/task_failure_log.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {
namespace {

using Index = client::SavedShadowRecords;
using Entry = client::SavedShadowRecord;

// The index and the store it is kept in; every change is saved by save().
class StoredIndex {
 public:
  StoredIndex(TaskInput const& input, std::string const& task_type)
      : store_(hostAppRequired(input.secret_store, task_type, "secret store")) {
    std::vector<std::uint8_t> stored;
    const jexobox::util::BytesWiper wipe_stored{&stored};
    // An unanswered index is not an empty one: saved as empty, or with one
    // entry, it would drop every record it lists, and their files with them.
    if (!store_.Get(kSSKShadowRecords, &stored)) {
      throw std::runtime_error(
          "the shadows' device-key index could not be "
          "read: the store did not answer");
    }
    protoParseInto(stored, index_);
  }

  google::protobuf::RepeatedPtrField<Entry>& records() { return *index_.mutable_records(); }
  ISecretStore& store() { return store_; }

  // An empty index is no record at all.
  void save() {
    if (index_.records().empty()) {
      store_.Delete(kSSKShadowRecords);
      return;
    }
    // Every value the host's store keeps is handled as a secret: no copy of
    // it goes back to the heap unwiped.
    std::string text = protoSerializeToString(index_);
    const jexobox::util::StringWiper wipe_text{&text};
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    const jexobox::util::BytesWiper wipe_bytes{&bytes};
    store_.Set(kSSKShadowRecords, bytes);
  }

 private:
  ISecretStore& store_;
  Index index_;
};

// Whether an entry of `records` names the file `name`.
bool lists(const google::protobuf::RepeatedPtrField<Entry>& records, const std::string& name) {
  return std::any_of(records.begin(), records.end(),
                     [&](const Entry& entry) { return entry.database() == name; });
}

// An entry that names a file alone, with no record: a file that could not
// be removed once nothing else named it. Each sweep tries it again, and it
// goes off the index with its file.
bool fileAlone(const Entry& entry) { return entry.record().empty(); }

// How every task here removes a database file: only a bare name in the
// cache directory, named as a device's database is named, is ever removed,
// so that a stored name never reaches a file elsewhere nor another file the
// host keeps beside them, and never a file a live shadow has open. A file
// that is there and could not be removed (a read-only directory, a
// permission refused, a directory in its place) is told to the host as the
// task's failure, and what names it stays, for a later removal to try again.
// A file it took away is told through the gate (DatabaseRemoved).
class FileRemoval {
 public:
  FileRemoval(TaskInput const& input, std::string task_type,
              std::shared_ptr<StoredDevicesInUse> in_use, const LiveStoredDevices& live,
              std::string cache_dir)
      : input_(input),
        task_type_(std::move(task_type)),
        in_use_(std::move(in_use)),
        live_(live),
        cache_dir_(std::move(cache_dir)) {}

  const LiveStoredDevices& live() const { return live_; }

  // Whether `name` is gone, stays in a live shadow's use or names no
  // device's database, which is never removed: false only when it was to go
  // and could not yet (a connection still holds it: it goes as the last
  // one closes) or could not at all (the removal failed).
  bool Remove(const std::string& name) const {
    if (live_.UsesDatabase(name) || cache_dir_.empty() ||
        !(db::IsUserDBFileName(name, false) || db::IsUserDBFileName(name, true))) {
      return true;
    }
    std::error_code failed;
    const std::string path = (std::filesystem::path(cache_dir_) / name).string();
    // Told as the file goes, now or as its last connection closes, however
    // long after this removal that is.
    const auto gone = [in_use = in_use_](const db::DatabaseFile& went) {
      in_use->DatabaseRemoved(went);
    };
    // A name a live connection reached its file through may be another
    // device's: that file stays, whichever name is asked to go, checked on
    // what the removal itself names. A link at the name goes alone, never
    // the file it leads to.
    const db::FileRemoved removed = db::RemoveDatabaseFile(path, failed, gone, live_.files);
    switch (removed) {
      case db::FileRemoved::kGone:
      case db::FileRemoved::kSpared:
        return true;
      case db::FileRemoved::kStillOpen:
        return false;
      case db::FileRemoved::kFailed:
      case db::FileRemoved::kSetAside:
        break;
    }
    // A file set aside is told with where it waits: a later sweep puts it
    // back once the name is free.
    const std::string waits = removed == db::FileRemoved::kSetAside
                                  ? " (a file found there waits at " + db::SetAsideName(path) + ")"
                                  : "";
    LogTaskFailure(input_, task_type_ + "'s removal of the database file " + name + waits,
                   std::system_error(failed));
    return false;
  }

  // For a caller that forgets what named `name`: a file that could not go
  // is listed on the index alone, for each later sweep to try again until
  // it is gone. `index` is read only then.
  void RemoveOrList(const std::string& name, const std::function<StoredIndex&()>& index) const {
    if (Remove(name)) return;
    auto& records = index().records();
    if (!lists(records, name)) records.Add()->set_database(name);
  }

 private:
  TaskInput const& input_;
  std::string task_type_;
  const std::shared_ptr<StoredDevicesInUse> in_use_;
  const LiveStoredDevices& live_;
  std::string cache_dir_;
};

}  // namespace

std::string CachedDatabaseName(const db::UserDBLocation& location) {
  return std::filesystem::path(db::UserDBFilepath(location)).filename().string();
}

std::vector<std::string> UnindexedDatabases(std::vector<std::string> names,
                                            const std::vector<std::uint8_t>& stored) {
  Index index;
  protoParseInto(stored, index);
  std::erase_if(names, [&](const std::string& name) { return lists(index.records(), name); });
  return names;
}

namespace {

// Takes `record`'s entry off the index; the entry, if it had one.
std::optional<Entry> unlist(StoredIndex& index, const std::string& record) {
  auto& records = index.records();
  const auto found = std::find_if(records.begin(), records.end(),
                                  [&](const Entry& entry) { return entry.record() == record; });
  if (found == records.end()) return std::nullopt;
  Entry entry = std::move(*found);
  records.erase(found);
  return entry;
}

// Whether a live shadow uses `entry`'s record or its file.
bool used(const LiveStoredDevices& live, const Entry& entry) {
  return live.UsesRecord(entry.record()) || live.UsesDatabase(entry.database());
}

// What a removal the store refused said, for the task's line.
using Refused = std::function<void(const std::exception&)>;

// What of an entry's record and file went.
enum class Forgotten {
  kBoth,
  kFileStayed,    // the record went; the file could not go yet
  kRecordStayed,  // the store refused; the file stays with it
};

// The file of an entry whose record went (deleted, or no longer in the
// store) goes too: whether it went. One that stays (a connection still
// holds it, or it could not be removed) is no stored device any more: its
// entry names it alone from now on, counted in no bound and taking no
// device's place, for each later sweep to try again.
bool removeFileOfGoneRecord(const FileRemoval& removal, Entry& entry) {
  if (removal.Remove(entry.database())) return true;
  entry.clear_record();
  return false;
}

// Deletes `entry`'s record and file, each unless a live shadow uses it: a
// record the store refused to delete keeps its file and its entry, and a
// file that could not be removed its entry, alone.
Forgotten forget(const FileRemoval& removal, ISecretStore& store, Entry& entry,
                 const Refused& refused) {
  if (removal.live().UsesRecord(entry.record())) {
    return removal.Remove(entry.database()) ? Forgotten::kBoth : Forgotten::kFileStayed;
  }
  try {
    store.Delete(entry.record());
  } catch (const std::exception& e) {
    refused(e);
    return Forgotten::kRecordStayed;
  }
  return removeFileOfGoneRecord(removal, entry) ? Forgotten::kBoth : Forgotten::kFileStayed;
}

// Past kMaxShadowRecords of the shadows' entries (the service's own is
// none of them, nor is a file listed alone), the oldest entries no live
// shadow uses go, record and file with them; an entry in use stays, and so
// does one whose record the store refused to delete: the next oldest goes
// in its place, and the index may stay above the bound until they can go.
// Whether any went.
bool trimToBound(const FileRemoval& removal, StoredIndex& index, const Refused& refused) {
  const LiveStoredDevices& live = removal.live();
  auto& records = index.records();
  const auto shadows = [&] {
    return static_cast<std::size_t>(std::count_if(
        records.begin(), records.end(),
        [&](const Entry& e) { return !fileAlone(e) && !live.IsOwnRecord(e.record()); }));
  };
  bool trimmed = false;
  for (int i = 0; i < records.size() && shadows() > kMaxShadowRecords;) {
    if (fileAlone(records[i]) || used(live, records[i])) {
      ++i;
      continue;
    }
    switch (forget(removal, index.store(), records[i], refused)) {
      case Forgotten::kBoth:
        records.erase(records.begin() + i);
        break;
      case Forgotten::kFileStayed:
        ++i;
        break;
      case Forgotten::kRecordStayed:
        ++i;
        continue;
    }
    trimmed = true;
  }
  return trimmed;
}

// Whether `entry` names no record the store holds (a file alone, or a
// record the store trimmed or a peer cleared); an unanswered read decides
// nothing.
bool recordGone(ISecretStore& store, const Entry& entry) {
  if (fileAlone(entry)) return true;
  std::vector<std::uint8_t> value;
  const jexobox::util::BytesWiper wipe_value{&value};
  // The store answers an empty value for a name it does not hold.
  return store.Get(entry.record(), &value) && value.empty();
}

// A removal the store refused, told to the host as the task's.
Refused refusedRemoval(TaskInput const& input, const std::string& task_type) {
  return [&input, task_type](const std::exception& e) {
    LogTaskFailure(input, task_type + "'s removal of a device record", e);
  };
}

// Runs `remove` through `in_use`; a task that cannot read the index acts on
// nothing, and any failure is told: an index it cannot read, a write or a
// removal the store refused each says so itself.
void whileUnclaimed(TaskInput const& input, const std::string& task_type,
                    StoredDevicesInUse& in_use,
                    const std::function<void(const LiveStoredDevices&)>& remove) {
  try {
    in_use.WhileUnclaimed(remove);
  } catch (const std::exception& e) {
    LogTaskFailure(input, task_type, e);
  }
}

// A device's database file is named by its user and the device id its
// record holds, and opens under the key the record holds: of a record that
// does not parse, neither is known. No other record of the earlier release
// can be listed, and each of them may name another file of the same user
// that a later claim reopens, so no file is removed on a guess: the host
// hears which record went and that its file, if any, stays.
void logDamagedEarlierRecord(TaskInput const& input, const std::string& record) {
  if (const HostCall<IAppCommon> app = input.AppCommon()) {
    app->OnJexobaseLog("the earlier device record " + record +
                           " does not parse and is deleted; the database file its device "
                           "opened is named by the device id the record held, which is "
                           "lost with it, so that file, if any, stays in the cache directory",
                       LogLevel_Warning);
  }
}

}  // namespace

IndexShadowRecordTask::IndexShadowRecordTask(ShadowRecord entry,
                                             std::shared_ptr<StoredDevicesInUse> in_use,
                                             std::string cache_dir)
    : entry_(std::move(entry)), in_use_(std::move(in_use)), cache_dir_(std::move(cache_dir)) {}

std::vector<std::unique_ptr<Task>> IndexShadowRecordTask::Run(TaskInput const& input) {
  log_task(GetType(), input, entry_.record);
  whileUnclaimed(input, GetType(), *in_use_, [&](const LiveStoredDevices& live) {
    const FileRemoval removal(input, GetType(), in_use_, live, cache_dir_);
    StoredIndex index(input, GetType());
    if (const std::optional<Entry> before = unlist(index, entry_.record)) {
      if (before->database() != entry_.database) {
        removal.RemoveOrList(before->database(), [&]() -> StoredIndex& { return index; });
      }
    }
    Entry& added = *index.records().Add();
    added.set_record(entry_.record);
    added.set_database(entry_.database);
    // The entry just added is the newest: it goes only when every older one
    // is in use.
    (void)trimToBound(removal, index, refusedRemoval(input, GetType()));
    index.save();
  });
  return {};
}

ForgetShadowRecordTask::ForgetShadowRecordTask(ShadowRecord entry,
                                               std::shared_ptr<StoredDevicesInUse> in_use,
                                               std::string cache_dir)
    : entry_(std::move(entry)), in_use_(std::move(in_use)), cache_dir_(std::move(cache_dir)) {}

std::vector<std::unique_ptr<Task>> ForgetShadowRecordTask::Run(TaskInput const& input) {
  log_task(GetType(), input, entry_.record);
  whileUnclaimed(input, GetType(), *in_use_, [&](const LiveStoredDevices& live) {
    Entry entry;
    entry.set_record(entry_.record);
    entry.set_database(entry_.database);
    // The record and its file go whether or not the index can be read.
    const Forgotten forgotten =
        forget(FileRemoval(input, GetType(), in_use_, live, cache_dir_),
               hostAppRequired(input.secret_store, GetType(), "secret store"), entry,
               refusedRemoval(input, GetType()));
    if (forgotten == Forgotten::kRecordStayed || used(live, entry)) return;
    StoredIndex index(input, GetType());
    bool changed = unlist(index, entry_.record).has_value();
    if (forgotten == Forgotten::kFileStayed && !lists(index.records(), entry.database())) {
      *index.records().Add() = std::move(entry);
      changed = true;
    }
    if (changed) index.save();
  });
  return {};
}

AdoptEarlierShadowRecordTask::AdoptEarlierShadowRecordTask(
    std::string earlier, std::string current, db::UserDBLocation location,
    std::shared_ptr<StoredDevicesInUse> in_use)
    : earlier_(std::move(earlier)),
      current_(std::move(current)),
      location_(std::move(location)),
      in_use_(std::move(in_use)) {}

std::vector<std::unique_ptr<Task>> AdoptEarlierShadowRecordTask::Run(TaskInput const& input) {
  log_task(GetType(), input, current_);
  ISecretStore& store = hostAppRequired(input.secret_store, GetType(), "secret store");
  whileUnclaimed(input, GetType(), *in_use_, [&](const LiveStoredDevices& live) {
    std::vector<std::uint8_t> earlier;
    const jexobox::util::BytesWiper wipe_earlier{&earlier};
    // An unreachable store decides nothing: a later claim looks again.
    if (!store.Get(earlier_, &earlier) || earlier.empty()) return;
    std::vector<std::uint8_t> current;
    const jexobox::util::BytesWiper wipe_current{&current};
    if (!store.Get(current_, &current)) return;
    client::DeviceSecretStorageEncrypted record;
    const bool readable = record.ParseFromArray(earlier.data(), static_cast<int>(earlier.size())) &&
                          !record.device_id().empty();
    const jexobox::util::StringWiper wipe_key{record.mutable_device_key()};
    const jexobox::util::StringWiper wipe_new_key{record.mutable_new_device_key()};
    if (!readable) logDamagedEarlierRecord(input, earlier_);
    if (current.empty()) {
      if (readable) store.Set(current_, earlier);
    } else if (readable) {
      client::DeviceSecretStorageEncrypted kept;
      const bool kept_readable =
          kept.ParseFromArray(current.data(), static_cast<int>(current.size()));
      const jexobox::util::StringWiper wipe_kept{kept.mutable_device_key()};
      const jexobox::util::StringWiper wipe_kept_new{kept.mutable_new_device_key()};
      // The same device under both names (an earlier move whose deletion
      // failed) keeps its file.
      if (kept_readable && kept.device_id() != record.device_id()) {
        db::UserDBLocation location = location_;
        location.jb_device_id = record.device_id();
        // The earlier record is the one other name of its file: it goes only
        // once the file has, or the index lists the file in its place (an
        // index that cannot be read keeps the record, for a later claim).
        std::optional<StoredIndex> index;
        FileRemoval(input, GetType(), in_use_, live, location.cache_dir)
            .RemoveOrList(CachedDatabaseName(location),
                          [&]() -> StoredIndex& { return index.emplace(input, GetType()); });
        if (index) index->save();
      }
    }
    if (!live.UsesRecord(earlier_)) store.Delete(earlier_);
  });
  return {};
}

ForgetUnindexedDatabasesTask::ForgetUnindexedDatabasesTask(
    std::vector<std::string> names, std::shared_ptr<StoredDevicesInUse> in_use,
    std::string cache_dir)
    : names_(std::move(names)), in_use_(std::move(in_use)), cache_dir_(std::move(cache_dir)) {}

std::vector<std::unique_ptr<Task>> ForgetUnindexedDatabasesTask::Run(TaskInput const& input) {
  log_task(GetType(), input, cache_dir_);
  whileUnclaimed(input, GetType(), *in_use_, [&](const LiveStoredDevices& live) {
    const FileRemoval removal(input, GetType(), in_use_, live, cache_dir_);
    StoredIndex index(input, GetType());
    // A file that could not go is named again by the next start's look.
    for (const std::string& name : names_) {
      if (!lists(index.records(), name)) (void)removal.Remove(name);
    }
  });
  return {};
}

SweepShadowRecordsTask::SweepShadowRecordsTask(std::shared_ptr<StoredDevicesInUse> in_use,
                                               std::string cache_dir,
                                               std::shared_ptr<std::atomic<bool>> queued)
    : in_use_(std::move(in_use)), cache_dir_(std::move(cache_dir)), queued_(std::move(queued)) {}

// Dropped unrun, it covers nothing: the next shadow gone queues a sweep.
SweepShadowRecordsTask::~SweepShadowRecordsTask() {
  if (!begun_) queued_->store(false);
}

std::vector<std::unique_ptr<Task>> SweepShadowRecordsTask::Run(TaskInput const& input) {
  // A shadow gone from now on may be missed by what this reads: it queues
  // another.
  begun_ = true;
  queued_->store(false);
  log_task(GetType(), input, cache_dir_);
  whileUnclaimed(input, GetType(), *in_use_, [&](const LiveStoredDevices& live) {
    const FileRemoval removal(input, GetType(), in_use_, live, cache_dir_);
    StoredIndex index(input, GetType());
    auto& records = index.records();
    bool swept = false;
    for (int i = 0; i < records.size();) {
      Entry& entry = records[i];
      if (used(live, entry) || !recordGone(index.store(), entry)) {
        ++i;
        continue;
      }
      const bool alone = fileAlone(entry);
      if (removeFileOfGoneRecord(removal, entry)) {
        records.erase(records.begin() + i);
        swept = true;
        continue;
      }
      swept = swept || !alone;
      ++i;
    }
    // Entries kept past the bound while they were in use come
    // down to it once they are not.
    if (trimToBound(removal, index, refusedRemoval(input, GetType())) || swept) {
      index.save();
    }
  });
  return {};
}

}  // namespace jexobase
