#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "devicekeys/i_device_key_poster.h"
#include "runtime/secret_store_tasks.h"

namespace jexobase::testing {

// A device-key poster that does nothing, for tests that only need one
// installed; it counts the cache clearings asked of it, a rotation runs
// `on_rotate` when one is set (to install a new key, or to fail), and its
// stored record shows the device on the chain as set.
class StubDeviceKeyPoster : public IDeviceKeyPoster {
 public:
  void EnsureDeviceKey(const std::shared_ptr<Context>&, DeviceKeyProvider&,
                       const InitUserPersistentAuthOptions&) override {}
  void RotateDeviceKey(const std::shared_ptr<Context>& ctx, DeviceKeyProvider& provider) override {
    if (on_rotate) on_rotate(ctx, provider);
  }
  void ClearCache(const std::shared_ptr<Context>&, DeviceKeyProvider&) override {
    ++clear_cache_calls;
  }
  std::shared_ptr<AwaitedDeletions> ClearDeviceKeyLocal(const std::shared_ptr<Context>&,
                                                        DeviceKeyProvider&) override {
    return std::make_shared<AwaitedDeletions>();
  }

  bool StoredRecordShowsDeviceOnChain(const std::shared_ptr<Context>&, StandingUse) override {
    return record_shows_device_on_chain;
  }

  std::atomic<int> clear_cache_calls{0};
  std::atomic<bool> record_shows_device_on_chain{false};
  std::function<void(const std::shared_ptr<Context>&, DeviceKeyProvider&)> on_rotate;
};

}  // namespace jexobase::testing
