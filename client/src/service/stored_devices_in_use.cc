#include "service/stored_devices_in_use.h"

#include <algorithm>
#include <utility>

#include "core/await_unless_canceled.h"
#include "core/context.h"

namespace jexobase {

bool LiveStoredDevices::UsesRecord(const std::string& record) const {
  return std::find(records.begin(), records.end(), record) != records.end();
}

bool LiveStoredDevices::UsesDatabase(const std::string& database) const {
  return std::find(databases.begin(), databases.end(), database) != databases.end();
}

StoredDevicesInUse::StoredDevicesInUse(Reader reader) : reader_(std::move(reader)) {}

void StoredDevicesInUse::WhileUnclaimed(
    const std::function<void(const LiveStoredDevices&)>& remove) {
  LiveStoredDevices live;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    live = reader_();
    ++removing_;
  }
  struct Done {
    StoredDevicesInUse& gate;
    ~Done() {
      {
        const std::lock_guard<std::mutex> lock(gate.mutex_);
        --gate.removing_;
      }
      gate.removed_.notify_all();
    }
  } done{*this};
  remove(live);
}

std::unique_lock<std::mutex> StoredDevicesInUse::Claim(Context& ctx) {
  std::unique_lock<std::mutex> lock(mutex_);
  AwaitUnlessCanceled(ctx, removed_, lock, [&] { return removing_ == 0; });
  ctx.ThrowOnCanceled();
  return lock;
}

void StoredDevicesInUse::Detach(LiveStoredDevices remaining) {
  const std::lock_guard<std::mutex> lock(mutex_);
  reader_ = [remaining = std::move(remaining)] { return remaining; };
}

}  // namespace jexobase
