#pragma once

#include <atomic>

#include "devicekeys/i_device_key_poster.h"

namespace jexobase::testing {

// A device-key poster that does nothing, for tests that only need one
// installed; it counts the cache clearings asked of it.
class StubDeviceKeyPoster : public IDeviceKeyPoster {
 public:
  void EnsureDeviceKey(const std::shared_ptr<Context>&, DeviceKeyProvider&,
                       const InitUserPersistentAuthOptions&) override {}
  void RotateDeviceKey(const std::shared_ptr<Context>&, DeviceKeyProvider&) override {}
  void ClearCache(const std::shared_ptr<Context>&, DeviceKeyProvider&) override {
    ++clear_cache_calls;
  }
  void ClearDeviceKeyLocal(const std::shared_ptr<Context>&, DeviceKeyProvider&) override {}

  std::atomic<int> clear_cache_calls{0};
};

}  // namespace jexobase::testing
