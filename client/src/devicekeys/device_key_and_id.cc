#include "devicekeys/device_key_and_id.h"

#include <memory>

#include "devicekeys/device_key_provider.h"
#include "runtime/global_context.h"

namespace jexobase {

void SetDeviceKeyAndID(GlobalContext& gctx, DeviceKeyProvider& provider, const DeviceKey& key,
                       const JBDeviceID& device_id) {
  provider.SetDeviceKey(std::make_unique<DeviceKey>(key));
  gctx.setJBDeviceID(device_id);
}

void ClearDeviceKeyAndID(GlobalContext& gctx, DeviceKeyProvider& provider) {
  provider.SetDeviceKey(nullptr);
  gctx.setJBDeviceID(JBDeviceID());
}

}  // namespace jexobase
