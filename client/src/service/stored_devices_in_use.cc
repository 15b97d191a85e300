#include "service/stored_devices_in_use.h"

#include <algorithm>
#include <utility>

#include "core/await_unless_canceled.h"
#include "core/context.h"
#include "core/outside_wait.h"

namespace jexobase {

bool LiveStoredDevices::UsesRecord(const std::string& record) const {
  return IsOwnRecord(record) || std::find(records.begin(), records.end(), record) != records.end();
}

bool LiveStoredDevices::IsOwnRecord(const std::string& record) const {
  return !own_record.empty() && record == own_record;
}

bool LiveStoredDevices::UsesDatabase(const std::string& database) const {
  return std::find(databases.begin(), databases.end(), database) != databases.end();
}

StoredDevicesInUse::StoredDevicesInUse(Reader reader, Removed removed)
    : reader_(std::move(reader)), on_removed_(std::move(removed)) {}

void StoredDevicesInUse::WhileUnclaimed(
    const std::function<void(const LiveStoredDevices&)>& remove) {
  LiveStoredDevices live;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    live = reader_();
    removers_.push_back(OutsideWaitWatch::Running());
  }
  struct Done {
    StoredDevicesInUse& gate;
    ~Done() {
      {
        const std::lock_guard<std::mutex> lock(gate.mutex_);
        std::vector<std::uint64_t>& removers = gate.removers_;
        removers.erase(std::find(removers.begin(), removers.end(), OutsideWaitWatch::Running()));
      }
      gate.removed_.notify_all();
    }
  } done{*this};
  remove(live);
}

std::unique_lock<std::mutex> StoredDevicesInUse::Claim(Context& ctx) {
  std::unique_lock<std::mutex> lock(mutex_);
  AwaitUnlessCanceled(
      ctx, removed_, lock, [&] { return removers_.empty(); },
      [&] { return removers_.empty() ? 0 : removers_.front(); });
  ctx.ThrowOnCanceled();
  return lock;
}

void StoredDevicesInUse::DatabaseRemoved(const db::DatabaseFile& gone) {
  // Under its mutex, so that an owner going (Detach) is never told.
  const std::lock_guard<std::mutex> lock(told_);
  if (on_removed_) on_removed_(gone);
}

void StoredDevicesInUse::Detach(LiveStoredDevices remaining) {
  const std::lock_guard<std::mutex> lock(mutex_);
  reader_ = [remaining = std::move(remaining)] { return remaining; };
  const std::lock_guard<std::mutex> told(told_);
  on_removed_ = nullptr;
}

}  // namespace jexobase
