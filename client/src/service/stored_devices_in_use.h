#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/db/database_file_removal.h"

namespace jexobase {

class Context;

// The stored devices that live shadows use at one moment: the device-key
// records they claimed and the database files they opened, by bare name
// and as each connection fixed the file it opened (db::Conn::File): a name
// may lead to another device's file, which is then in use too.
struct LiveStoredDevices {
  std::vector<std::string> records{};
  std::vector<std::string> databases{};
  std::vector<db::DatabaseFile> files{};
  // The service's own device-key record, which it always uses; on the
  // index of stored devices, and counted in no bound of its shadows'.
  std::string own_record{};

  // Whether `record` is a live shadow's or the service's own.
  bool UsesRecord(const std::string& record) const;
  bool IsOwnRecord(const std::string& record) const;
  bool UsesDatabase(const std::string& database) const;
};

// The one gate through which a stored device's record or database file is
// removed. What is in use is read when the removal runs, not when it was
// queued, and no shadow claims a stored device until the removal is done:
// a shadow that reopens a device is either counted, or finds it gone and
// sets up a new one. A removal reaches the host's store while no mutex is
// held; a claim waits for it on a worker, holding none either, and only as
// long as its caller does: a removal held in a slow host store holds no
// claim past its caller's cancel.
class StoredDevicesInUse {
 public:
  using Reader = std::function<LiveStoredDevices()>;
  // Told each database file a removal took away: its name as the removal
  // fixed it, and the making of the file that went.
  using Removed = std::function<void(const db::DatabaseFile& gone)>;
  explicit StoredDevicesInUse(Reader reader, Removed removed = nullptr);

  // Runs `remove` with what live shadows use now; no claim starts until it
  // returns or throws.
  void WhileUnclaimed(const std::function<void(const LiveStoredDevices&)>& remove);
  // Held while a shadow claims a stored device's record (for no host call):
  // taken once no removal runs. The wait is told to the thread's watcher,
  // and `ctx`'s cancel ends it: then throws ContextCanceledException,
  // holding nothing.
  std::unique_lock<std::mutex> Claim(Context& ctx);
  // A removal took the database file `gone` away: told to the owner, while
  // it is attached. Told as the file goes,
  // also at its last connection's close, whatever that thread holds: it
  // takes only `told_`.
  void DatabaseRemoved(const db::DatabaseFile& gone);
  // The reader's owner is going, its shadows gone: from now on removals run
  // with `remaining` as what is in use, and tell it nothing. Queued
  // removals may run after it.
  void Detach(LiveStoredDevices remaining);

 private:
  // Guards the rest; never held across a removal.
  std::mutex mutex_;
  std::condition_variable removed_;
  // The watches the running removals' threads run under, one each: a
  // claim waits while any runs, and names the first.
  std::vector<std::uint64_t> removers_;
  Reader reader_;
  // Guards `on_removed_`; taken under `mutex_`, never the other way.
  std::mutex told_;
  Removed on_removed_;
};

}  // namespace jexobase
