#pragma once

#include <memory>

#include "core/labeling_logger.h"
#include "devicekeys/i_device_key_poster.h"
#include "runtime/contextified.h"

namespace jexobase {

class IPC;

// The device-key poster of an instance that keeps no device key of its own:
// every operation goes, with the user's id, to the identity and device
// service over the RPC channel, and the key and device id it answers with
// are installed here. Talks to neither the key server, the secret store nor
// the database. The peer's key is trusted as it comes.
//
// Ensure and rotate block the calling thread until the answer, the IPC
// client's time-out sweep or a cancellation; the clears do not wait and
// empty the key and id at once, whatever the peer makes of them.
class Phase2IPCDeviceKeyPoster : public IDeviceKeyPoster,
                                 public Contextified,
                                 public LabelingLogger {
 public:
  // The bundle is not owned and must outlive the poster.
  Phase2IPCDeviceKeyPoster(GlobalContext* gctx, IPC* ipc);

  // The options are not forwarded: the service uses its own. The peer's
  // error is thrown as the IPC client rebuilds it, with nothing changed
  // here.
  void EnsureDeviceKey(const std::shared_ptr<Context>& ctx, DeviceKeyProvider& provider,
                       const InitUserPersistentAuthOptions& options) override;
  // Replaces the key with the peer's new one; the device id stays.
  void RotateDeviceKey(const std::shared_ptr<Context>& ctx, DeviceKeyProvider& provider) override;
  void ClearCache(const std::shared_ptr<Context>& ctx, DeviceKeyProvider& provider) override;
  std::shared_ptr<AwaitedDeletions> ClearDeviceKeyLocal(const std::shared_ptr<Context>& ctx,
                                                        DeviceKeyProvider& provider) override;

 private:
  IPC* ipc_;
};

}  // namespace jexobase
