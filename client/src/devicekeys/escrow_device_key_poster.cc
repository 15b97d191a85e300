#include "devicekeys/escrow_device_key_poster.h"

#include <optional>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/protocol_constants.h"
#include "core/require_worker_thread.h"
#include "core/trace_logger.h"
#include "devicekeys/device_key_and_id.h"
#include "devicekeys/device_key_provider.h"
#include "runtime/global_context.h"
#include "runtime/secret_store_tasks.h"
#include "sigchain/user.h"

namespace jexobase {

namespace {

constexpr auto kNoEscrowDevice = static_cast<InternalErrorExtendedCode>(188);

}  // namespace

std::unique_ptr<EscrowDeviceKeyPoster> EscrowDeviceKeyPoster::Make(
    GlobalContext* gctx, const std::shared_ptr<const User>& user) {
  const std::optional<client::UserSigchainDeviceEntry> escrow_device =
      user->GetActiveEscrowDevice();
  const std::optional<DeviceKey> escrow_device_key = user->GetActiveEscrowDeviceKey();
  if (!escrow_device || !escrow_device_key) {
    throw ClientException(1, "Make: no escrow device: cannot start oneshot mode", kNoEscrowDevice);
  }
  return std::make_unique<EscrowDeviceKeyPoster>(gctx, *escrow_device, *escrow_device_key);
}

EscrowDeviceKeyPoster::EscrowDeviceKeyPoster(GlobalContext* gctx,
                                             const client::UserSigchainDeviceEntry& escrow_device,
                                             const DeviceKey& escrow_device_key)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "EscrowDeviceKeyPoster"),
      escrow_device_(escrow_device),
      escrow_device_key_(escrow_device_key) {}

void EscrowDeviceKeyPoster::EnsureDeviceKey(const std::shared_ptr<Context>& ctx,
                                            DeviceKeyProvider& provider,
                                            const InitUserPersistentAuthOptions&) {
  TraceLogger trace(ctx, "", this, __func__, __LINE__);
  RequireWorkerThread(*ctx, __func__, __LINE__);
  if (provider.HasDeviceKey()) {
    Log(ctx, nullptr, __func__, __LINE__, "already has a device key", LogLevel_Info);
  } else {
    SetDeviceKeyAndID(*GCtx(), provider, escrow_device_key_,
                      JBDeviceID(escrow_device_.device_id().device_id()));
  }
  Log(ctx, nullptr, __func__, __LINE__,
      "device key uid: " + GCtx()->GetUID() + " hw_id: " + kFixedPhase2HardwareID +
          " dk: " + provider.GetDeviceKey().PublicSigningKeyHex() +
          " jbid: " + GCtx()->GetJBDeviceIDAllowEmpty().ToHexString(),
      LogLevel_Info);
}

void EscrowDeviceKeyPoster::RotateDeviceKey(const std::shared_ptr<Context>&, DeviceKeyProvider&) {
  throw ClientException(1, "RotateDeviceKey not implemented for EscrowDeviceKeyPoster",
                        EXT_CODE_NONE);
}

void EscrowDeviceKeyPoster::ClearCache(const std::shared_ptr<Context>&,
                                       DeviceKeyProvider& provider) {
  ClearDeviceKeyAndID(*GCtx(), provider);
}

std::shared_ptr<AwaitedDeletions> EscrowDeviceKeyPoster::ClearDeviceKeyLocal(
    const std::shared_ptr<Context>& ctx, DeviceKeyProvider& provider) {
  Log(ctx, nullptr, __func__, __LINE__, "clearing device key and ID", LogLevel_Info);
  IDeviceKeyPoster& poster = *this;
  poster.ClearCache(ctx, provider);
  // It keeps nothing in the host's store.
  return std::make_shared<AwaitedDeletions>();
}

}  // namespace jexobase
