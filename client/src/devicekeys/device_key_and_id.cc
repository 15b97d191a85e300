#include "devicekeys/device_key_and_id.h"

#include <memory>

#include "core/client_exception.h"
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

void RefuseInstallAfterClear() {
  throw ClientException(1, "the device key was cleared while it was loaded",
                        static_cast<InternalErrorExtendedCode>(193));
}

}  // namespace jexobase
