// The operations that change the signed-in user's devices and keys on the
// user's request: revoking devices, renaming this device, and rotating the
// per-user key or this device's key.

#include <exception>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/context.h"
#include "core/exception_to_error_desc.h"
#include "core/log_level.h"
#include "devicekeys/i_device_key_poster.h"
#include "runtime/global_context.h"
#include "service/operation_bodies.h"
#include "service/own_user.h"
#include "service/service.h"
#include "sigchain/post_link_with_retry.h"
#include "sigchain/user.h"

namespace jexobase::operation_bodies {
namespace {

// One revocation's working state, shared by its post and reload attempts:
// the devices still to revoke and the chain they are judged on. A device
// counts as revoked only once a revocation post has returned or a loaded
// chain lists it as revoked.
class Revocation {
 public:
  Revocation(Service& service, const std::string& request_id,
             const std::vector<JBDeviceID>& device_ids, std::uint64_t acknowledged_seqno,
             bool acknowledged)
      : service_(service),
        gctx_(*service.GCtx()),
        request_id_(request_id),
        pending_(device_ids.begin(), device_ids.end()),
        acknowledged_seqno_(acknowledged_seqno),
        acknowledged_(acknowledged) {}

  void Run(const std::shared_ptr<Context>& ctx) {
    // Decided on the request as given, and before any load: a load of a
    // chain that revokes this device deprovisions it and clears its id.
    const bool revokes_self = pending_.contains(service_.GetJBDeviceID());
    reload(ctx);
    sigchain_utils::PostLinkWithRetry(
        &gctx_, ctx, "RevokeDevice",
        [this](const std::shared_ptr<Context>& post_ctx) { post(post_ctx); },
        [this](const std::shared_ptr<Context>& reload_ctx) { reload(reload_ctx); });
    // The loader notices this device's revocation on the latest chain and
    // logs the device out; the chain itself is not needed here.
    if (revokes_self) LoadLatestOwnUser(ctx, gctx_);
  }

 private:
  void reload(const std::shared_ptr<Context>& ctx) {
    user_ = LoadLatestOwnUser(ctx, gctx_);
    for (const client::UserSigchainDeviceEntry& entry : user_->GetRevokedDevices()) {
      pending_.erase(JBDeviceID(entry.device_id().device_id()));
    }
  }

  void post(const std::shared_ptr<Context>& ctx) {
    if (pending_.empty()) {
      service_.Log(ctx, nullptr, "RevokeDevice", __LINE__, "no devices to revoke", LogLevel_Debug);
      return;
    }
    const std::vector<JBDeviceID> devices(pending_.begin(), pending_.end());
    // Judged on every attempt's own chain, so that an acknowledgement given
    // for an older chain no longer counts after a reload.
    service_.checkAccessLoss(ctx, request_id_, user_->ComputeAccessLossOnRevoke(devices, {}, false),
                             acknowledged_, acknowledged_seqno_, user_->GetSeqno());
    user_->PostDeviceRevoke(ctx, devices);
  }

  Service& service_;
  GlobalContext& gctx_;
  const std::string& request_id_;
  std::unordered_set<JBDeviceID> pending_;
  const std::uint64_t acknowledged_seqno_;
  const bool acknowledged_;
  std::shared_ptr<const User> user_;
};

}  // namespace

ErrorOrResult<std::nullptr_t, ErrorDesc> RevokeDevice(Service& service,
                                                      const std::shared_ptr<Context>& ctx,
                                                      const std::string& request_id,
                                                      const std::vector<JBDeviceID>& device_ids,
                                                      std::uint64_t acknowledged_seqno,
                                                      bool acknowledged) {
  Revocation(service, request_id, device_ids, acknowledged_seqno, acknowledged).Run(ctx);
  return nullptr;
}

ErrorOrResult<std::nullptr_t, ErrorDesc> RenameDevice(Service& service,
                                                      const std::shared_ptr<Context>& ctx,
                                                      const std::string& name) {
  GlobalContext& gctx = *service.GCtx();
  // The link maker judges the name; a refused name is not retried.
  std::shared_ptr<const User> user = LoadLatestOwnUser(ctx, gctx);
  sigchain_utils::PostLinkWithRetry(
      &gctx, ctx, "PostDeviceRename",
      [&user, &name](const std::shared_ptr<Context>& post_ctx) {
        user->PostDeviceRename(post_ctx, name);
      },
      [&user, &gctx](const std::shared_ptr<Context>& reload_ctx) {
        user = LoadLatestOwnUser(reload_ctx, gctx);
      });
  return nullptr;
}

ErrorOrResult<std::nullptr_t, ErrorDesc> RotatePUK(Service& service,
                                                   const std::shared_ptr<Context>& ctx) {
  // A chain this device has not reviewed up to its newest device refuses
  // the new key (code 20001), which makes the host look at the changes.
  LoadLatestOwnUser(ctx, *service.GCtx())->PostPUKRotate(ctx);
  return nullptr;
}

ErrorOrResult<std::nullptr_t, ErrorDesc> RotateDeviceKey(Service& service,
                                                         const std::shared_ptr<Context>& ctx) {
  // Installing the new key in the provider tells the service's peers of it.
  try {
    service.GCtx()->GetDeviceKeyPoster()->RotateDeviceKey(ctx, *service.GetDeviceKeyProvider());
  } catch (...) {
    const ErrorDesc error = ExceptionToErrorDesc("operator()", std::current_exception());
    service.Log(ctx, nullptr, "operator()", __LINE__,
                "unable to rotate device key: " + error.printf(), LogLevel_Default);
    throw;
  }
  service.Log(ctx, nullptr, "RotateDeviceKey", __LINE__, "rotated successfully", LogLevel_Debug);
  return nullptr;
}

}  // namespace jexobase::operation_bodies
