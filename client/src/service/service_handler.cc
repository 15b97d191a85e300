#include "service/service_handler.h"

#include <utility>

#include "core/unknown_user_error.h"
#include "devicekeys/global_context_with_device_key.h"
#include "runtime/worker_thread_pool.h"

namespace jexobase {

ServiceHandler::ServiceHandler(std::shared_ptr<WorkerThreadPool> pool,
                               GlobalContextWithDeviceKey* service_gctx, Manager* manager,
                               ILogger* logger, IDeviceSecretStorageCache& device_secret_cache,
                               std::string cache_dir, ICurly& curly)
    : LabelingLogger(logger, "ServiceHandler"),
      pool_(std::move(pool)),
      service_gctx_(service_gctx),
      device_secret_cache_(device_secret_cache),
      manager_(manager),
      cache_dir_(std::move(cache_dir)),
      curly_(curly) {}

ServiceHandler::~ServiceHandler() = default;  // PLACEHOLDER: shut each shadow down first

GlobalContextWithDeviceKey* ServiceHandler::GetUserGCtx(const std::shared_ptr<Context>&,
                                                        const UserID& uid, PeerID) {
  throw UnknownUserError(uid, 0);  // PLACEHOLDER
}

std::pair<bool, GlobalContextWithDeviceKey*> ServiceHandler::GetUserGCtxNoThrow(
    const std::shared_ptr<Context>&, const UserID&, PeerID) {
  return {false, nullptr};  // PLACEHOLDER
}

GlobalContextWithDeviceKey* ServiceHandler::prepareUserGCtx(const std::shared_ptr<Context>&,
                                                            const UserID& uid, const std::string&,
                                                            PeerID) {
  throw UnknownUserError(uid, 0);  // PLACEHOLDER
}

void ServiceHandler::setInitUserArgs(const std::shared_ptr<Context>&, PeerID,
                                     const client::SetInitUserArgsRPCRequest&) {}  // PLACEHOLDER

GlobalContextWithDeviceKey* ServiceHandler::ensureDeviceKey(const std::shared_ptr<Context>& ctx,
                                                            PeerID peer_id, const UserID& uid) {
  return GetUserGCtx(ctx, uid, peer_id);  // PLACEHOLDER
}

}  // namespace jexobase
