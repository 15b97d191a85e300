#include "service/service_handler.h"

#include <exception>
#include <utility>

#include "core/context.h"
#include "core/exception_to_error_desc.h"
#include "devicekeys/escrow_device_key_poster.h"
#include "devicekeys/global_context_with_device_key.h"
#include "devicekeys/phase2_local_device_key_poster.h"
#include "raradiver/i_raradiver_client.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/local_sigchain_inbox.h"
#include "sigchain/reloading_user_loader.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "sigchain/user_loader.h"
#include "transport/rest_raradiver_client.h"
#include "transport/server_keys.h"
#include "util/unknown_user_error.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

namespace {

// How many users a shadow's loader asks the key server for at once.
constexpr unsigned int kUserLoaderBatchLimit = 200;

InitUserPersistentAuthOptions initAuthOptions(const client::SetInitUserArgsRPCRequest& request) {
  InitUserPersistentAuthOptions options;
  options.is_ephemeral = request.is_ephemeral();
  options.is_anonymous = request.is_anonymous();
  options.hide_email = request.hide_email();
  options.device_name = request.device_name();
  options.device_type = static_cast<DeviceType>(request.device_type());
  return options;
}

// Points the context's key-server client at the request's address and
// token.
void updateJBClient(const GlobalContext& gctx, const client::SetInitUserArgsRPCRequest& request) {
  const std::shared_ptr<IRaradiverClient> client = gctx.GetJBClient();
  client->UpdateAccessToken(request.access_token());
  client->UpdateAddress(request.address());
}

}  // namespace

ServiceHandler::ServiceHandler(std::shared_ptr<WorkerThreadPool> pool,
                               GlobalContextWithDeviceKey* service_gctx, Manager* manager,
                               ILogger* logger, IDeviceSecretStorageCache& device_secret_cache,
                               std::string cache_dir, ICurly& curly)
    : LabelingLogger(logger, "ServiceHandler"),
      pool_(std::move(pool)),
      service_gctx_(service_gctx),
      logger_(logger),
      device_secret_cache_(device_secret_cache),
      manager_(manager),
      cache_dir_(std::move(cache_dir)),
      curly_(curly) {}

ServiceHandler::~ServiceHandler() {
  // The handler goes with its service, on the host's main thread, where the
  // inboxes may save what they hold.
  const std::shared_ptr<Context> ctx = Context::NewMainThreadContext(Context::JB_SERVICE);
  const std::lock_guard<std::mutex> lock(gctxs_mutex_);
  for (auto& [key, shadow] : gctxs_) {
    try {
      shadow.gctx->GetGCtx()->Shutdown(ctx);
    } catch (...) {
      Log(ctx, nullptr, __func__, __LINE__,
          "unable to shut down gctx for " + key.GetUID() + ": " +
              ExceptionToErrorDesc(__func__, std::current_exception()).printf(),
          LogLevel_Error);
    }
  }
  gctxs_.clear();
}

std::shared_ptr<GlobalContextWithDeviceKey> ServiceHandler::GetUserGCtx(
    const std::shared_ptr<Context>& ctx, const UserID& uid, PeerID peer_id) {
  std::shared_ptr<GlobalContextWithDeviceKey> obsolete;
  {
    const std::lock_guard<std::mutex> lock(gctxs_mutex_);
    // An empty id names nobody, not even a service that is not signed in.
    if (uid.empty()) throw UnknownUserError(uid, gctxs_.size());
    const auto found = gctxs_.find(GlobalContext::GetMapKey(uid));
    if (static_cast<const std::string&>(uid) != service_gctx_->GetGCtx()->GetUID()) {
      // A shadow serves only its peers, so that one instance cannot borrow
      // the device key and chains of another instance's user.
      if (found == gctxs_.end() || found->second.peers.count(peer_id) == 0) {
        throw UnknownUserError(uid, gctxs_.size());
      }
      Log(ctx, nullptr, __func__, __LINE__, "using ServiceHandler gctx " + uid, LogLevel_Debug);
      return found->second.gctx;
    }
    service_user_peers_.insert(peer_id);
    if (found != gctxs_.end()) {
      Log(ctx, nullptr, __func__, __LINE__,
          "WARNING: Found obsolete shadow gctx for " + uid +
              " in ServiceHandler even though Service is logged in as the same UID; shutting it "
              "down. The gctx on ServiceHandler may have been improperly initialized through "
              "prepareUserGctx.",
          LogLevel_Error);
      obsolete = std::move(found->second.gctx);
      gctxs_.erase(found);
    }
  }
  // Requests still running on the dropped shadow keep it alive and end with
  // an error; it is shut down now, outside the lock.
  if (obsolete) obsolete->GetGCtx()->Shutdown(ctx);
  Log(ctx, nullptr, __func__, __LINE__, "using Service gctx " + uid, LogLevel_Debug);
  // Not owned: the service's context outlives the handler.
  return std::shared_ptr<GlobalContextWithDeviceKey>(std::shared_ptr<void>(), service_gctx_);
}

bool ServiceHandler::ServesServiceUser(PeerID peer_id) const {
  const std::lock_guard<std::mutex> lock(gctxs_mutex_);
  return service_user_peers_.count(peer_id) != 0;
}

bool ServiceHandler::stillServes(const UserID& uid, const GlobalContextWithDeviceKey* gctx,
                                 PeerID peer_id) const {
  if (gctx == service_gctx_) return true;
  const std::lock_guard<std::mutex> lock(gctxs_mutex_);
  const auto found = gctxs_.find(GlobalContext::GetMapKey(uid));
  return found != gctxs_.end() && found->second.gctx.get() == gctx &&
         found->second.peers.count(peer_id) != 0;
}

std::pair<bool, std::shared_ptr<GlobalContextWithDeviceKey>> ServiceHandler::GetUserGCtxNoThrow(
    const std::shared_ptr<Context>& ctx, const UserID& uid, PeerID peer_id) {
  try {
    return {true, GetUserGCtx(ctx, uid, peer_id)};
  } catch (...) {
    Log(ctx, nullptr, __func__, __LINE__,
        "unable to fetch gctx for " + uid + " " +
            ExceptionToErrorDesc(__func__, std::current_exception()).printf(),
        LogLevel_Debug);
    return {false, nullptr};
  }
}

std::shared_ptr<GlobalContextWithDeviceKey> ServiceHandler::prepareUserGCtx(
    const std::shared_ptr<Context>& ctx, const UserID& uid, const std::string& hardware_id,
    PeerID peer_id) {
  auto [found, existing] = GetUserGCtxNoThrow(ctx, uid, peer_id);
  if (found) return existing;
  if (uid.empty()) {
    // Refused as GetUserGCtx refuses it: a shadow without user is never made.
    const std::lock_guard<std::mutex> lock(gctxs_mutex_);
    throw UnknownUserError(uid, gctxs_.size());
  }
  Log(ctx, nullptr, __func__, __LINE__, "Creating GCtx for uid: " + uid + " hwid: " + hardware_id,
      LogLevel_Debug);
  auto gctx = std::make_unique<GlobalContext>();
  gctx->SetLog(logger_);
  gctx->setUID(uid);
  gctx->setHardwareID(hardware_id);
  auto made = std::make_shared<GlobalContextWithDeviceKey>(
      std::move(gctx), std::make_unique<DeviceKeyProvider>(std::unique_ptr<DeviceKey>()));
  const std::lock_guard<std::mutex> lock(gctxs_mutex_);
  // When another thread registered a shadow first, that one is used and
  // ours goes; it serves this peer only when this peer registered it.
  const auto [entry, inserted] =
      gctxs_.try_emplace(GlobalContext::GetMapKey(uid), Shadow{std::move(made), peer_id, {}, {}});
  Shadow& shadow = entry->second;
  if (inserted) shadow.peers.insert(peer_id);
  if (shadow.peers.count(peer_id) == 0) throw UnknownUserError(uid, gctxs_.size());
  return shadow.gctx;
}

bool ServiceHandler::offerCandidacy(const UserID& uid, PeerID peer_id,
                                    const std::string& access_token) {
  const std::lock_guard<std::mutex> lock(gctxs_mutex_);
  const auto found = gctxs_.find(GlobalContext::GetMapKey(uid));
  if (found == gctxs_.end() || found->second.owner == peer_id) return false;
  Shadow& shadow = found->second;
  if (shadow.peers.count(peer_id) == 0) {
    shadow.candidates[peer_id].assign(access_token.begin(), access_token.end());
  }
  return true;
}

void ServiceHandler::admitCandidate(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                    PeerID peer_id) {
  std::shared_ptr<GlobalContextWithDeviceKey> shadow;
  std::string token;
  const jexobox::util::StringWiper wipe_token{&token};
  {
    const std::lock_guard<std::mutex> lock(gctxs_mutex_);
    const auto found = gctxs_.find(GlobalContext::GetMapKey(uid));
    if (found == gctxs_.end()) return;
    const auto candidate = found->second.candidates.find(peer_id);
    if (candidate == found->second.candidates.end()) return;
    // From pointer and size: from iterators libstdc++ builds an unwiped
    // temporary.
    token.assign(candidate->second.data(), candidate->second.size());
    found->second.candidates.erase(candidate);
    shadow = found->second.gctx;
  }
  GlobalContext* gctx = shadow->GetGCtx();
  // Only a shadow whose device the key server knows can be vouched for.
  if (!gctx->HasJBClient() || gctx->GetJBDeviceIDAllowEmpty().empty()) return;
  // The key server answers the device's key-wrapping key only to a token of
  // that user: the candidate's own, sent to the owner's address.
  const RESTRaradiverClient check(gctx, gctx->GetJBClient()->GetAddress(), token, curly_);
  try {
    (void)check.GetKeyWrappingKey(ctx, gctx->GetJBDeviceID().ToHexString());
  } catch (...) {
    Log(ctx, nullptr, __func__, __LINE__,
        "peer " + std::to_string(peer_id) + " not admitted to the shadow of " + uid + ": " +
            ExceptionToErrorDesc(__func__, std::current_exception()).printf(),
        LogLevel_Error);
    return;
  }
  const std::lock_guard<std::mutex> lock(gctxs_mutex_);
  const auto found = gctxs_.find(GlobalContext::GetMapKey(uid));
  if (found != gctxs_.end() && found->second.gctx == shadow) found->second.peers.insert(peer_id);
}

void ServiceHandler::setInitUserArgs(const std::shared_ptr<Context>& ctx, PeerID peer_id,
                                     const client::SetInitUserArgsRPCRequest& request) {
  const UserID uid(request.uid());
  // Neither the service's own context, which takes its token and address
  // from the host alone, nor a shadow another peer set up changes: for the
  // latter this peer may only ask to share it, with its own token.
  const bool own_context =
      !uid.empty() && static_cast<const std::string&>(uid) == service_gctx_->GetGCtx()->GetUID() &&
      GetUserGCtxNoThrow(ctx, uid, peer_id).first;
  if (own_context || offerCandidacy(uid, peer_id, request.access_token())) {
    Log(ctx, nullptr, "handleSetInitUserArgs", __LINE__, "gctx already exists, skipping creation",
        LogLevel_Info);
    return;
  }
  const InitUserPersistentAuthOptions options = initAuthOptions(request);
  const auto [found, known] = GetUserGCtxNoThrow(ctx, uid, peer_id);
  if (found) {
    GlobalContext& gctx = *known->GetGCtx();
    updateJBClient(gctx, request);
    gctx.setInitAuthOptions(options);
    Log(ctx, nullptr, "handleSetInitUserArgs", __LINE__, "gctx already exists, skipping creation",
        LogLevel_Info);
    return;
  }

  const std::shared_ptr<GlobalContextWithDeviceKey> shadow =
      prepareUserGCtx(ctx, uid, request.hardware_id(), peer_id);
  GlobalContext* gctx = shadow->GetGCtx();
  gctx->setInitAuthOptions(options);
  shadow->GetDeviceKeyProvider()->SetDeviceKey(nullptr);
  if (gctx->HasJBClient()) {
    updateJBClient(*gctx, request);
  } else {
    gctx->setJBClient(std::make_shared<RESTRaradiverClient>(gctx, request.address(),
                                                            request.access_token(), curly_));
  }
  gctx->setManager(manager_);
  if (request.oneshot()) {
    const std::shared_ptr<const User> user =
        service_gctx_->GetGCtx()->GetUserLoader()->LoadUser(ctx, LoadUserArg(uid).SetForceLatest());
    gctx->setDeviceKeyPoster(EscrowDeviceKeyPoster::Make(gctx, user));
  } else {
    gctx->setDeviceKeyPoster(
        std::make_unique<Phase2LocalDeviceKeyPoster>(gctx, device_secret_cache_));
  }
}

std::shared_ptr<GlobalContextWithDeviceKey> ServiceHandler::ensureDeviceKey(
    const std::shared_ptr<Context>& ctx, PeerID peer_id, const UserID& uid) {
  admitCandidate(ctx, uid, peer_id);
  const std::shared_ptr<GlobalContextWithDeviceKey> user_gctx = GetUserGCtx(ctx, uid, peer_id);
  GlobalContext* gctx = user_gctx->GetGCtx();
  DeviceKeyProvider* provider = user_gctx->GetDeviceKeyProvider();
  gctx->GetDeviceKeyPoster()->EnsureDeviceKey(ctx, *provider, gctx->GetInitAuthOptions());
  if (!gctx->HasDBConn()) gctx->setDB(provider, cache_dir_);
  if (!gctx->HasUserLoader()) {
    gctx->setUserLoader(std::make_unique<ReloadingUserLoader>(
        gctx, std::make_unique<UserLoader>(gctx, kUserLoaderBatchLimit)));
  }
  if (!gctx->HasSigchainInbox()) gctx->setSigchainInbox(std::make_unique<LocalSigchainInbox>(gctx));
  if (!gctx->HasServerKeys()) gctx->setServerKeys(std::make_unique<ServerKeys>(gctx));
  return user_gctx;
}

}  // namespace jexobase
