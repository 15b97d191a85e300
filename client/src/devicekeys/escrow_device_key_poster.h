#pragma once

#include <memory>

#include "client/sigchains.pb.h"
#include "core/labeling_logger.h"
#include "devicekeys/i_device_key_poster.h"
#include "runtime/contextified.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {

class User;

// The device-key poster of a per-user context in oneshot mode: the context
// borrows the key pair and the id of the user's active escrow device, whose
// key the user's verified chain state holds. It never makes, stores, posts
// or rotates a key and talks to neither the key server nor the secret store;
// it only puts the escrow key and id into the context and takes them out.
//
// No lock: its fields never change after construction, and the provider
// guards its key itself.
class EscrowDeviceKeyPoster : public IDeviceKeyPoster, public Contextified, public LabelingLogger {
 public:
  // Throws ClientException 1/188 when the user's chain names no active
  // escrow device, and passes on the user's error (1/123) when its key is
  // not available.
  static std::unique_ptr<EscrowDeviceKeyPoster> Make(GlobalContext* gctx,
                                                     const std::shared_ptr<const User>& user);

  EscrowDeviceKeyPoster(GlobalContext* gctx, const client::UserSigchainDeviceEntry& escrow_device,
                        const DeviceKey& escrow_device_key);

  // Installs the escrow key, then the escrow device's id, unless the
  // provider already holds a key; the options are not used.
  void EnsureDeviceKey(const std::shared_ptr<Context>& ctx, DeviceKeyProvider& provider,
                       const InitUserPersistentAuthOptions& options) override;
  // The escrow key is not this device's to change: always ClientException
  // 1/0, nothing changed.
  void RotateDeviceKey(const std::shared_ptr<Context>& ctx, DeviceKeyProvider& provider) override;
  // Empties the provider and the context's device id; the escrow key stays
  // here for the next EnsureDeviceKey.
  void ClearCache(const std::shared_ptr<Context>& ctx, DeviceKeyProvider& provider) override;
  std::shared_ptr<AwaitedDeletions> ClearDeviceKeyLocal(const std::shared_ptr<Context>& ctx,
                                                        DeviceKeyProvider& provider) override;

 private:
  const client::UserSigchainDeviceEntry escrow_device_;
  const DeviceKey escrow_device_key_;
};

}  // namespace jexobase
