#pragma once

#include "devicekeys/i_device_key_poster.h"

namespace jexobase::testing {

// A device-key poster that does nothing, for tests that only need one
// installed.
class StubDeviceKeyPoster : public IDeviceKeyPoster {
 public:
  void EnsureDeviceKey(const std::shared_ptr<Context>&, DeviceKeyProvider&,
                       const InitUserPersistentAuthOptions&) override {}
  void RotateDeviceKey(const std::shared_ptr<Context>&, DeviceKeyProvider&) override {}
  void ClearCache(const std::shared_ptr<Context>&, DeviceKeyProvider&) override {}
  void ClearDeviceKeyLocal(const std::shared_ptr<Context>&, DeviceKeyProvider&) override {}
};

}  // namespace jexobase::testing
