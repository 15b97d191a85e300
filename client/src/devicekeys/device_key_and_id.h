#pragma once

#include "api/jb_device_id.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {

class DeviceKeyProvider;
class GlobalContext;

// The device key in the provider and the device id in the user's context
// change together: the key first, so that a reader who sees the new id
// finds the key that belongs to it.
void SetDeviceKeyAndID(GlobalContext& gctx, DeviceKeyProvider& provider, const DeviceKey& key,
                       const JBDeviceID& device_id);
// Empties both: the provider holds no key, the context an empty id.
void ClearDeviceKeyAndID(GlobalContext& gctx, DeviceKeyProvider& provider);
// Refuses the call that would have installed a device key had the host not
// cleared it while the call ran: the clear counts as coming after the call.
[[noreturn]] void RefuseInstallAfterClear();

}  // namespace jexobase
