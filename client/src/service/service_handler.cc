#include "service/service_handler.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/client_exception.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/exception_to_error_desc.h"
#include "core/hex.h"
#include "core/http_response_exception.h"
#include "core/lines_after_lock.h"
#include "core/peer_shadow_scope.h"
#include "core/protocol_constants.h"
#include "core/raradiver_error_code.h"
#include "core/worker_only_mutex.h"
#include "devicekeys/ephemeral_key_list_tasks.h"
#include "devicekeys/escrow_device_key_poster.h"
#include "devicekeys/global_context_with_device_key.h"
#include "devicekeys/phase2_local_device_key_poster.h"
#include "devicekeys/settled_key_load.h"
#include "raradiver/i_raradiver_client.h"
#include "runtime/db/user_db.h"
#include "runtime/manager.h"
#include "runtime/secret_store_get_task.h"
#include "service/earlier_escrow_databases.h"
#include "service/peer_threads.h"
#include "service/shadow_record_index.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/local_sigchain_inbox.h"
#include "sigchain/reloading_user_loader.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user.h"
#include "sigchain/user_loader.h"
#include "transport/rest_raradiver_client.h"
#include "transport/server_keys.h"
#include "util/crypto_utils.h"
#include "util/secret_store_keys.h"
#include "util/unknown_user_error.h"
#include "zududur/cpp/hashes.h"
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

// The token of `gctx`'s key-server client, empty while it has none.
std::string accessTokenOf(const GlobalContext& gctx) {
  const std::shared_ptr<IRaradiverClient> client = gctx.FindJBClient();
  return client ? client->GetAccessToken() : "";
}

// The record slot of a persistent shadow at `address`. Records are named by
// user and slot, so a peer of the user that comes back under any number,
// after the reap or a restart, finds its device again, sealed under a
// key-wrapping key that only its user's token gets.
std::string persistentRecordSlot(const std::string& address) {
  return "shadow-" + hexEncodeUnchecked(jexobox::sha256::sha256(address));
}

// The record slot an earlier release gave a persistent shadow made by peer
// `owner` at `address`. Its records are reopened once, under the slot of
// their user at that address (AdoptEarlierShadowRecordTask).
std::string earlierRecordSlot(unsigned long owner, const std::string& address) {
  return "shadow-" +
         hexEncodeUnchecked(jexobox::sha256::sha256(std::to_string(owner) + "\n" + address));
}

// The name of the device-key record a shadow of `uid` and `kind` keeps under
// `slot`: the one its poster writes.
std::string recordName(const std::string& uid, const std::string& slot, bool anonymous) {
  InitUserPersistentAuthOptions options;
  options.is_anonymous = anonymous;
  return getSecretStoreKeyForDeviceKey(UserID(uid), slot, options);
}

// A record slot no other shadow has named or will name.
std::string freshRecordSlot() {
  return "shadow-" + hexEncodeUnchecked(crypto_utils::MakeRandomBytes(32));
}

// Whether a shadow holds a device the key server knows, so that a token can
// be checked against it.
bool complete(const GlobalContextWithDeviceKey& shadow) {
  return shadow.GetDeviceKeyProvider()->HasDeviceKey() &&
         !shadow.GetGCtx()->GetJBDeviceIDAllowEmpty().empty();
}

// Whether the key server's error is its refusal of the token it was given
// (401 or 403), the one answer that says the token proves nothing; every
// other failure says only that the check did not complete.
bool refusesToken(const HTTPResponseException& error) {
  return error.get_http_status() == 401 || error.get_http_status() == 403;
}

// The client of one check of a peer's token: the server's refusal is its
// verdict, taken at once, so that a refused check costs one round trip, as
// one of a token the server accepts does.
std::unique_ptr<RESTRaradiverClient> tokenCheck(GlobalContext* gctx, const std::string& address,
                                                const std::string& token, ICurly& curly) {
  auto check = std::make_unique<RESTRaradiverClient>(gctx, address, token, curly);
  check->EndCallsAtRefusal();
  return check;
}

}  // namespace

ServiceHandler::ShadowKind ServiceHandler::ShadowKind::Of(
    const client::SetInitUserArgsRPCRequest& request) {
  return {.ephemeral = request.is_ephemeral(),
          .anonymous = request.is_anonymous(),
          .oneshot = request.oneshot()};
}

ServiceHandler::ServiceHandler(std::shared_ptr<WorkerThreadPool> pool,
                               GlobalContextWithDeviceKey* service_gctx, Manager* manager,
                               ILogger* logger, IDeviceSecretStorageCache& device_secret_cache,
                               std::string cache_dir, ICurly& curly, WorkerOnlyMutex& sign_in_turn)
    : LabelingLogger(logger, "ServiceHandler"),
      pool_share_(
          PeerThreadsOf(std::move(pool)),
          [service_gctx] { return service_gctx->GetGCtx()->GetClock()->MonotonicTime(); },
          [this] { return serviceAddress(); }),
      service_gctx_(service_gctx),
      logger_(logger),
      device_secret_cache_(device_secret_cache),
      manager_(manager),
      cache_dir_(std::move(cache_dir)),
      stored_in_use_(std::make_shared<StoredDevicesInUse>(
          [this] { return liveStoredDevices(); },
          // What shadows of a removed file stored is held there no more.
          [this](const db::DatabaseFile& gone) {
            service_gctx_->GetGCtx()->RestartsAcknowledged().ForgetFile(gone);
          })),
      curly_(curly),
      sign_in_turn_(sign_in_turn) {
  // Every guest key listed for shadows is an earlier handler's: a guest's
  // record slot is fresh for each shadow, so no shadow of this one opens it.
  // They go before this handler lists its own.
  manager_->EmplaceTask<ForgetListedDeviceKeysTask>(
      Context::NewMainThreadContext(Context::JB_SERVICE),
      Phase2LocalDeviceKeyPoster::SlottedEphemeralList());
  // A database file whose device record went while the service was down
  // would never be opened again.
  queueSweep(Context::NewMainThreadContext(Context::JB_SERVICE));
}

ServiceHandler::~ServiceHandler() {
  // The handler goes with its service, on the host's main thread, where the
  // inboxes may save what they hold.
  // They are shut down, and their lines written, after the lock is
  // released: on this context both reach the host at once.
  const std::shared_ptr<Context> ctx = Context::NewMainThreadContext(Context::JB_SERVICE);
  decltype(gctxs_) shadows;
  {
    const std::lock_guard<std::mutex> lock(gctxs_mutex_);
    shadows.swap(gctxs_);
  }
  std::set<const Shadow*> shut;
  for (auto& [key, shadow] : shadows) {
    if (shut.insert(shadow.get()).second) shutDownShadow(ctx, shadow);
  }
  // No shadow is live any more; the removals still queued run without the
  // handler, and still spare the service's own device.
  const ShadowRecord own = serviceDevice();
  stored_in_use_->Detach({.databases = {own.database}, .own_record = own.record});
}

bool ServiceHandler::namesServiceUserLocked(const UserID& uid) const {
  GlobalContext* service = service_gctx_->GetGCtx();
  // Only the sign-in builds the service's context: nobody uses it half
  // built, or after a failed sign-in. Until then its user is any peer's
  // user; once signed in, a claim of it whose token the service's server
  // refuses is served as one of any other user (setInitUserArgs), so that
  // no answer tells who the service's user is.
  return static_cast<const std::string&>(uid) == service->GetUID() && service->IsInitedAndAuthed();
}

void ServiceHandler::awaitSignInOf(const std::shared_ptr<Context>& ctx,
                                   const client::SetInitUserArgsRPCRequest& request,
                                   std::optional<TokenVerdict>& verdict) {
  GlobalContext& service = *service_gctx_->GetGCtx();
  // At a server of the peer's own choosing every token passes: a device
  // there is no device beside the service's, and waits for nothing.
  // A one-shot claim is proven by its borrow, and no device of the user's
  // is lent to that user's peer: it waits for nothing either.
  if (request.uid() != service.GetUID() || service.IsInitedAndAuthed() ||
      request.address() != serviceAddress() || request.oneshot()) {
    return;
  }
  // Only a token the service's server took waits: a forged one is refused
  // by the same one check that a claim of a user nobody runs as makes, and
  // one the server could not check waits no more than such a claim does,
  // so that its answer and its time tell no peer that a sign-in of the user
  // is under way.
  if (claimVerdict(ctx, request, verdict) != TokenVerdict::kAccepted) return;
  // The sign-in sets its device up in this turn: once it has passed, the
  // user is the service's, or the sign-in failed and it is nobody's. A
  // sign-in that waits longer than the caller does ends the wait with the
  // caller's deadline, as every request held that long ends.
  sign_in_turn_.LockUnlessCanceled(*ctx);
  sign_in_turn_.unlock();
}

bool ServiceHandler::provenLocked(PeerID peer_id) const {
  const auto found = service_user_peers_.find(peer_id);
  GlobalContext* service = service_gctx_->GetGCtx();
  return found != service_user_peers_.end() && service->IsInitedAndAuthed() &&
         static_cast<const std::string&>(found->second) == service->GetUID();
}

std::optional<std::string> ServiceHandler::serviceAddress() const {
  const std::shared_ptr<IRaradiverClient> client = service_gctx_->GetGCtx()->FindJBClient();
  if (!client) return std::nullopt;
  return client->GetAddress();
}

std::shared_ptr<ServiceHandler::Shadow> ServiceHandler::findShadow(PeerID peer_id,
                                                                   const UserID& uid) const {
  const std::lock_guard<std::mutex> lock(gctxs_mutex_);
  const auto found = gctxs_.find({peer_id, uid});
  return found == gctxs_.end() ? nullptr : found->second;
}

bool ServiceHandler::inUseLocked(const Shadow& shadow) const {
  for (const auto& entry : gctxs_) {
    if (entry.second.get() == &shadow) return true;
  }
  return false;
}

std::size_t ServiceHandler::shadowCountLocked(PeerID peer_id) const {
  std::set<const Shadow*> distinct;
  for (const auto& [key, shadow] : gctxs_) {
    if (key.first == peer_id) distinct.insert(shadow.get());
  }
  return distinct.size();
}

std::shared_ptr<GlobalContextWithDeviceKey> ServiceHandler::GetUserGCtx(
    const std::shared_ptr<Context>& ctx, const UserID& uid, PeerID peer_id, bool to_post) {
  settleUndecidedClaim(ctx, uid, peer_id);
  shareTheUsersDevice(ctx, uid, peer_id, to_post);
  std::pair<std::shared_ptr<Shadow>, bool> obsolete;
  {
    // The caller's context may hand a line to the host at once.
    LinesAfterLock lines(*this, ctx);
    const std::lock_guard<std::mutex> lock(gctxs_mutex_);
    // An empty id names nobody, not even a service that is not signed in.
    if (uid.empty()) throw UnknownUserError(uid, shadowCountLocked(peer_id));
    const auto found = gctxs_.find({peer_id, uid});
    const bool service_user = namesServiceUserLocked(uid);
    if (service_user && provenLocked(peer_id)) {
      lines.Log(__func__, __LINE__, "using Service gctx " + uid, LogLevel_Debug);
      // Not owned: the service's context outlives the handler.
      return std::shared_ptr<GlobalContextWithDeviceKey>(std::shared_ptr<void>(), service_gctx_);
    }
    if (found == gctxs_.end()) throw UnknownUserError(uid, shadowCountLocked(peer_id));
    // A shadow at another key server is the peer's own user there, as is
    // one whose token that server refused at the claim, before the sign-in
    // or after it.
    if (!service_user || found->second->address != serviceAddress() ||
        found->second->token_verdict == TokenVerdict::kRefused) {
      lines.Log(__func__, __LINE__, "using ServiceHandler gctx " + uid, LogLevel_Debug);
      last_use_[found->first] = ++uses_;
      return found->second->gctx;
    }
    lines.Log(__func__, __LINE__,
              "WARNING: Found obsolete shadow gctx for " + uid +
                  " in ServiceHandler even though Service is logged in as the "
                  "same UID; shutting it "
                  "down. The gctx on ServiceHandler may have been improperly "
                  "initialized through "
                  "prepareUserGctx.",
              LogLevel_Error);
    obsolete = eraseEntryLocked(peer_id, uid);
  }
  // Requests still running on the dropped shadow keep it alive and end with
  // an error; it is shut down now, outside the lock.
  if (obsolete.second) shutDownShadow(ctx, obsolete.first);
  // The service runs as the shadow's user at the shadow's server: the
  // shadow's token must prove the peer before it shares the service's
  // context.
  GlobalContext* shadow = obsolete.first->gctx->GetGCtx();
  std::string token = accessTokenOf(*shadow);
  const jexobox::util::StringWiper wipe_token{&token};
  proveServiceUser(ctx, peer_id, uid, obsolete.first->address, token);
  Log(ctx, nullptr, __func__, __LINE__, "using Service gctx " + uid, LogLevel_Debug);
  return std::shared_ptr<GlobalContextWithDeviceKey>(std::shared_ptr<void>(), service_gctx_);
}

void ServiceHandler::CancelOverdueRequests() { pool_share_.CancelOverdue(); }

bool ServiceHandler::PeerIdle(PeerID peer_id) { return pool_share_.Idle(peer_id); }

ServiceHandler::PeerRemains ServiceHandler::ForgetPeer(PeerID peer_id) {
  PeerRemains remains;
  const std::lock_guard<std::mutex> lock(gctxs_mutex_);
  service_user_peers_.erase(peer_id);
  std::vector<UserID> users;
  for (const auto& entry : gctxs_) {
    if (entry.first.first == peer_id) users.emplace_back(entry.first.second);
  }
  for (const UserID& uid : users) {
    std::pair<std::shared_ptr<Shadow>, bool> left = eraseEntryLocked(peer_id, uid);
    if (left.second) remains.shadows_.push_back(std::move(left.first));
  }
  return remains;
}

void ServiceHandler::ShutDown(const std::shared_ptr<Context>& ctx, PeerRemains remains) {
  for (const std::shared_ptr<Shadow>& shadow : remains.shadows_) shutDownShadow(ctx, shadow);
}

std::size_t ServiceHandler::ShadowCount() const {
  const std::lock_guard<std::mutex> lock(gctxs_mutex_);
  std::set<const Shadow*> distinct;
  for (const auto& entry : gctxs_) distinct.insert(entry.second.get());
  return distinct.size();
}

std::size_t ServiceHandler::ProvenPeerCount() const {
  const std::lock_guard<std::mutex> lock(gctxs_mutex_);
  return service_user_peers_.size();
}

void ServiceHandler::queueSweep(const std::shared_ptr<Context>& ctx) {
  if (sweep_queued_->exchange(true)) return;
  manager_->EmplaceTask<SweepShadowRecordsTask>(ctx, stored_in_use_, cache_dir_, sweep_queued_);
}

void ServiceHandler::shutDownShadow(const std::shared_ptr<Context>& ctx,
                                    const std::shared_ptr<Shadow>& shadow) {
  if (!shadow) return;
  GlobalContext& gctx = *shadow->gctx->GetGCtx();
  const auto told = [&] {
    Log(ctx, nullptr, __func__, __LINE__,
        "unable to shut down gctx for " + gctx.GetUID() + ": " +
            ExceptionToErrorDesc(__func__, std::current_exception()).printf(),
        LogLevel_Error);
  };
  std::optional<ShadowRecord> unnamed;
  bool stored = false;
  try {
    // A fresh slot is named by no later shadow: its record and database
    // would never be opened again. (A guest's database is in memory.)
    bool fresh = false;
    {
      const std::lock_guard<std::mutex> lock(gctxs_mutex_);
      fresh = shadow->record_slot_fresh;
    }
    stored = !shadow->kind.ephemeral && complete(*shadow->gctx);
    if (stored && fresh) unnamed = storedRecordOf(*shadow);
    if (const std::shared_ptr<IDeviceKeyPoster> found = gctx.FindDeviceKeyPoster()) {
      IDeviceKeyPoster& poster = *found;
      // Its device's key leaves the service's cache with it: nothing a later
      // shadow under the same record slot loads is served unproven.
      poster.ClearCache(ctx, *shadow->gctx->GetDeviceKeyProvider());
      // No later shadow opens a guest's device (its slot was fresh, its
      // database in memory): its record goes with it, off the list of guest
      // keys too.
      if (shadow->kind.ephemeral && !shadow->kind.oneshot) {
        poster.ClearDeviceKeyLocal(ctx, *shadow->gctx->GetDeviceKeyProvider());
      }
    }
    gctx.Shutdown(ctx);
  } catch (...) {
    told();
  }
  // Queued once the context closed its database, so that no Heartbeat on
  // another thread finds the file still held by it; queued also when the
  // shut-down failed part way, or what the device stored would stay.
  try {
    if (unnamed) {
      manager_->EmplaceTask<ForgetShadowRecordTask>(ctx, std::move(*unnamed), stored_in_use_,
                                                    cache_dir_);
    }
    // Stored devices kept past their bound while this one was in use come
    // down to it now that it is not.
    if (stored) queueSweep(ctx);
  } catch (...) {
    told();
  }
}

bool ServiceHandler::ServesServiceUser(PeerID peer_id) {
  const std::lock_guard<std::mutex> lock(gctxs_mutex_);
  const auto found = service_user_peers_.find(peer_id);
  if (found == service_user_peers_.end()) return false;
  // A proof of an earlier user: the service's user changed since.
  if (static_cast<const std::string&>(found->second) != service_gctx_->GetGCtx()->GetUID()) {
    service_user_peers_.erase(found);
    return false;
  }
  return provenLocked(peer_id);
}

bool ServiceHandler::stillServes(const UserID& uid, const GlobalContextWithDeviceKey* gctx,
                                 PeerID peer_id) const {
  const std::lock_guard<std::mutex> lock(gctxs_mutex_);
  if (gctx == service_gctx_) return provenLocked(peer_id);
  const auto found = gctxs_.find({peer_id, uid});
  return found != gctxs_.end() && found->second->gctx.get() == gctx;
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
  if (uid.empty()) {
    // A shadow without user is never made.
    const std::lock_guard<std::mutex> lock(gctxs_mutex_);
    throw UnknownUserError(uid, shadowCountLocked(peer_id));
  }
  if (const std::shared_ptr<Shadow> own = findShadow(peer_id, uid)) return own->gctx;
  Log(ctx, nullptr, __func__, __LINE__, "Creating GCtx for uid: " + uid + " hwid: " + hardware_id,
      LogLevel_Debug);
  auto gctx = std::make_unique<GlobalContext>();
  gctx->SetLog(logger_);
  gctx->setUID(uid);
  gctx->setHardwareID(hardware_id);
  auto made = std::make_shared<Shadow>();
  made->gctx = std::make_shared<GlobalContextWithDeviceKey>(
      std::move(gctx), std::make_unique<DeviceKeyProvider>(std::unique_ptr<DeviceKey>()));
  made->owner = peer_id;
  std::pair<std::shared_ptr<Shadow>, std::shared_ptr<Shadow>> added;
  {
    const std::lock_guard<std::mutex> lock(gctxs_mutex_);
    // When another request of the same peer registered one first, that one
    // is used and ours goes.
    added = addEntryLocked(peer_id, uid, std::move(made));
  }
  shutDownShadow(ctx, added.second);
  return added.first->gctx;
}

std::pair<std::shared_ptr<ServiceHandler::Shadow>, std::shared_ptr<ServiceHandler::Shadow>>
ServiceHandler::addEntryLocked(PeerID peer_id, const UserID& uid, std::shared_ptr<Shadow> shadow) {
  const ShadowKey key{peer_id, uid};
  if (const auto found = gctxs_.find(key); found != gctxs_.end()) return {found->second, nullptr};
  std::shared_ptr<Shadow> dropped;
  if (shadowCountLocked(peer_id) >= kMaxShadowsPerPeer) {
    const ShadowKey* oldest = nullptr;
    for (const auto& [used_key, use] : last_use_) {
      if (used_key.first == peer_id && (oldest == nullptr || use < last_use_.at(*oldest))) {
        oldest = &used_key;
      }
    }
    if (oldest != nullptr) {
      const UserID oldest_uid(oldest->second);
      std::pair<std::shared_ptr<Shadow>, bool> left = eraseEntryLocked(peer_id, oldest_uid);
      if (left.second) dropped = std::move(left.first);
    }
  }
  last_use_[key] = ++uses_;
  return {gctxs_.emplace(key, std::move(shadow)).first->second, std::move(dropped)};
}

void ServiceHandler::proveToken(const std::shared_ptr<Context>& ctx, GlobalContext& target,
                                const JBDeviceID& device, const std::string& address,
                                const std::string& token, const std::string& refusal) const {
  try {
    const auto check = tokenCheck(&target, address, token, curly_);
    (void)check->GetKeyWrappingKey(ctx, device.ToHexString());
  } catch (...) {
    Log(ctx, nullptr, __func__, __LINE__,
        refusal + ": " + ExceptionToErrorDesc(__func__, std::current_exception()).printf(),
        LogLevel_Error);
    throw;
  }
}

std::pair<std::shared_ptr<ServiceHandler::Shadow>, bool> ServiceHandler::eraseEntryLocked(
    PeerID peer_id, const UserID& uid) {
  const auto found = gctxs_.find({peer_id, uid});
  if (found == gctxs_.end()) return {nullptr, false};
  std::shared_ptr<Shadow> shadow = std::move(found->second);
  gctxs_.erase(found);
  last_use_.erase({peer_id, uid});
  const bool unused = !inUseLocked(*shadow);
  if (!unused && shadow->owner == peer_id) {
    // Its members still use it: one of them sets its options from now on.
    for (const auto& [key, member] : gctxs_) {
      if (member == shadow) {
        shadow->owner = key.first;
        break;
      }
    }
  }
  return {std::move(shadow), unused};
}

void ServiceHandler::proveServiceUser(const std::shared_ptr<Context>& ctx, PeerID peer_id,
                                      const UserID& uid, const std::string& address,
                                      const std::string& token) {
  GlobalContext& service = *service_gctx_->GetGCtx();
  proveToken(ctx, service, service.GetJBDeviceID(), address, token,
             "peer " + std::to_string(peer_id) + " not proven to run as " + uid);
  std::pair<std::shared_ptr<Shadow>, bool> obsolete;
  {
    const std::lock_guard<std::mutex> lock(gctxs_mutex_);
    // The service's user may have changed meanwhile: the proof was for `uid`.
    if (!namesServiceUserLocked(uid)) throw UnknownUserError(uid, shadowCountLocked(peer_id));
    service_user_peers_[peer_id] = uid;
    obsolete = eraseEntryLocked(peer_id, uid);
  }
  if (obsolete.second) shutDownShadow(ctx, obsolete.first);
}

void ServiceHandler::proveOwner(const std::shared_ptr<Context>& ctx, Shadow& shadow) const {
  if (shadow.owner_proven) return;
  GlobalContext& gctx = *shadow.gctx->GetGCtx();
  std::string token = accessTokenOf(gctx);
  const jexobox::util::StringWiper wipe_token{&token};
  try {
    proveToken(ctx, gctx, gctx.GetJBDeviceID(), shadow.address, token,
               "the shadow of " + gctx.GetUID() + " made by peer " +
                   std::to_string(shadow.owner.load()) + " is not proven");
  } catch (const HTTPResponseException& e) {
    // Refused (logged): the shadow is not shared, and a joiner makes its
    // own, so that no owner can block it.
    shadow.owner_unsettled = !refusesToken(e);
    return;
  } catch (...) {
    // The check could not complete (logged): until a later check settles
    // it, a joiner is refused rather than given a device of its own.
    shadow.owner_unsettled = true;
    return;
  }
  shadow.owner_unsettled = false;
  shadow.owner_proven = true;
}

bool ServiceHandler::joinShadow(const std::shared_ptr<Context>& ctx, PeerID peer_id,
                                const client::SetInitUserArgsRPCRequest& request,
                                std::optional<TokenVerdict>& verdict) {
  const UserID uid(request.uid());
  const ShadowKind kind = ShadowKind::Of(request);
  // A borrowed escrow device is proven by the borrow itself, which every
  // peer makes for itself with its own token: there is no key-wrapping key
  // a joiner's token could be checked against.
  if (kind.oneshot) return false;
  std::shared_ptr<Shadow> target;
  {
    const std::lock_guard<std::mutex> lock(gctxs_mutex_);
    target = shareableLocked(uid, request.address(), kind, true);
  }
  // The named server checks the joiner's token once, whether or not there
  // is a shadow to share, so that neither the answer nor its time tells a
  // refused joiner which users other peers run as. A token of the user is
  // given the key-wrapping key of any of the user's devices: one shadow's
  // check decides for all, and a claim's check that the server took the
  // token stands in for the proof against the shadow's device.
  if (!target) {
    (void)claimVerdict(ctx, request, verdict);
    return false;
  }
  if (!verdict) {
    GlobalContext& gctx = *target->gctx->GetGCtx();
    try {
      proveToken(ctx, gctx, gctx.GetJBDeviceID(), request.address(), request.access_token(),
                 "peer " + std::to_string(peer_id) + " not admitted to the shadow of " + uid);
      verdict = TokenVerdict::kAccepted;
    } catch (...) {
      verdict = verdictOfFailedCheck(std::current_exception());
    }
  }
  // A refused joiner is answered as one naming a user nobody runs as: with
  // a shadow of its own, which its token cannot sign in. So is one whose
  // check decided nothing, as such a claim of a user nobody runs as is:
  // its shadow serves nothing until a check decides (settleUndecidedClaim),
  // and then joins this one, so that no second device of its user is made.
  if (*verdict != TokenVerdict::kAccepted) return false;
  // The joiner's token is good for the user: an owner whose check could
  // not complete is checked again now, so that a check that once failed
  // refuses joiners only until the server answers again.
  proveOwner(ctx, *target);
  if (!target->owner_proven) {
    throw ClientException(
        1, "the shadow of " + uid + " cannot be shared until its owner's check completes",
        EXT_CODE_NONE);
  }
  std::pair<std::shared_ptr<Shadow>, bool> undecided;
  std::pair<std::shared_ptr<Shadow>, std::shared_ptr<Shadow>> added;
  {
    const std::lock_guard<std::mutex> lock(gctxs_mutex_);
    // Dropped meanwhile: the peer makes a shadow of its own.
    if (!inUseLocked(*target)) return false;
    // The peer's own shadow of a claim that decided nothing gives way.
    const auto own = gctxs_.find({peer_id, uid});
    if (own != gctxs_.end() && own->second->token_verdict == TokenVerdict::kUndecided) {
      undecided = eraseEntryLocked(peer_id, uid);
    }
    added = addEntryLocked(peer_id, uid, std::move(target));
  }
  if (undecided.second) shutDownShadow(ctx, undecided.first);
  shutDownShadow(ctx, added.second);
  return true;
}

std::shared_ptr<ServiceHandler::Shadow> ServiceHandler::shareableLocked(const UserID& uid,
                                                                        const std::string& address,
                                                                        const ShadowKind& kind,
                                                                        bool unsettled_too) const {
  for (const auto& [key, shadow] : gctxs_) {
    if (key.second == uid && shadow->address == address && shadow->kind == kind &&
        (shadow->owner_proven || (unsettled_too && shadow->owner_unsettled)) &&
        complete(*shadow->gctx)) {
      return shadow;
    }
  }
  return nullptr;
}

std::shared_ptr<ServiceHandler::Shadow> ServiceHandler::usersDeviceLocked(const UserID& uid,
                                                                          const Shadow& own) const {
  for (const auto& [key, shadow] : gctxs_) {
    if (key.second == uid && shadow.get() != &own && shadow->users_device &&
        shadow->token_verdict == TokenVerdict::kAccepted && shadow->address == own.address &&
        shadow->kind == own.kind) {
      return shadow;
    }
  }
  return nullptr;
}

void ServiceHandler::shareTheUsersDevice(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                         PeerID peer_id, bool to_post) {
  std::pair<std::shared_ptr<Shadow>, bool> own;
  std::pair<std::shared_ptr<Shadow>, std::shared_ptr<Shadow>> added;
  {
    const std::lock_guard<std::mutex> lock(gctxs_mutex_);
    const auto found = gctxs_.find({peer_id, uid});
    if (found == gctxs_.end()) return;
    const Shadow& shadow = *found->second;
    // Only a shadow whose token its server took, with no device yet: a
    // refused or undecided one is its peer's own, and a borrowed escrow
    // device is proven by its borrow. A claim of the signed-in service's
    // user at its server is proven as that user by the caller.
    if (shadow.token_verdict != TokenVerdict::kAccepted || shadow.kind.oneshot ||
        shadow.owner != peer_id || complete(*shadow.gctx) ||
        (namesServiceUserLocked(uid) && shadow.address == serviceAddress())) {
      return;
    }
    std::shared_ptr<Shadow> target = shareableLocked(uid, shadow.address, shadow.kind, false);
    if (!target) target = usersDeviceLocked(uid, shadow);
    if (!target) {
      if (to_post) found->second->users_device = true;
      return;
    }
    // The shadow has no device, and gives way: its members, if any, pass to
    // one of them, who gives way in turn.
    own = eraseEntryLocked(peer_id, uid);
    added = addEntryLocked(peer_id, uid, target);
  }
  if (own.second) shutDownShadow(ctx, own.first);
  shutDownShadow(ctx, added.second);
}

ServiceHandler::TokenVerdict ServiceHandler::verdictOfFailedCheck(
    const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HTTPResponseException& e) {
    return refusesToken(e) ? TokenVerdict::kRefused : TokenVerdict::kUndecided;
  } catch (const ContextCanceledException&) {
    throw;
  } catch (...) {
    return TokenVerdict::kUndecided;
  }
}

ServiceHandler::TokenVerdict ServiceHandler::checkTokenAsAJoin(const std::shared_ptr<Context>& ctx,
                                                               const UserID& uid,
                                                               const std::string& hardware_id,
                                                               const std::string& address,
                                                               const std::string& token) const {
  // The claim's user alone: the peer's server hears of nothing the peer
  // did not name itself, least of all the service's user.
  GlobalContext asker;
  asker.SetLog(logger_);
  asker.setUID(uid);
  asker.setHardwareID(hardware_id);
  try {
    const auto check = tokenCheck(&asker, address, token, curly_);
    (void)check->GetKeyWrappingKey(ctx, GenerateJBDeviceID().ToHexString());
  } catch (const HTTPResponseException& e) {
    // The server looked the device up for this token: it took the token.
    if (e.get_http_status() == 404 && e.get_api_code() == RARADIVER_ERROR_CODE_KWK_NOT_FOUND) {
      return TokenVerdict::kAccepted;
    }
    return verdictOfFailedCheck(std::current_exception());
  } catch (...) {
    return verdictOfFailedCheck(std::current_exception());
  }
  // A key for a device nobody made: the server took the token.
  return TokenVerdict::kAccepted;
}

ServiceHandler::TokenVerdict ServiceHandler::claimVerdict(
    const std::shared_ptr<Context>& ctx, const client::SetInitUserArgsRPCRequest& request,
    std::optional<TokenVerdict>& verdict) const {
  if (!verdict) {
    verdict = checkTokenAsAJoin(ctx, UserID(request.uid()), request.hardware_id(),
                                request.address(), request.access_token());
  }
  return *verdict;
}

void ServiceHandler::settleUndecidedClaim(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                          PeerID peer_id) {
  std::shared_ptr<Shadow> shadow;
  bool service_user = false;
  {
    const std::lock_guard<std::mutex> lock(gctxs_mutex_);
    const auto found = gctxs_.find({peer_id, uid});
    if (found == gctxs_.end() || found->second->token_verdict != TokenVerdict::kUndecided) return;
    shadow = found->second;
    service_user = namesServiceUserLocked(uid) && shadow->address == serviceAddress();
  }
  GlobalContext& gctx = *shadow->gctx->GetGCtx();
  // The claim the shadow was made by, with the shadow's latest token.
  client::SetInitUserArgsRPCRequest claim;
  claim.set_uid(uid);
  claim.set_hardware_id(gctx.GetHardwareID());
  claim.set_address(shadow->address);
  claim.set_is_ephemeral(shadow->kind.ephemeral);
  claim.set_is_anonymous(shadow->kind.anonymous);
  claim.set_oneshot(shadow->kind.oneshot);
  claim.set_access_token(accessTokenOf(gctx));
  const jexobox::util::StringWiper wipe_token{claim.mutable_access_token()};
  std::optional<TokenVerdict> verdict;
  if (claimVerdict(ctx, claim, verdict) == TokenVerdict::kUndecided) {
    throw ClientException(
        1, "the key server could not check the token given for " + uid + ": ask again",
        EXT_CODE_NONE);
  }
  // Taken: the peer shares another peer's complete shadow of its user, as
  // its claim would have had the server answered then; the service's
  // signed-in user's peer is proven as such by its caller. A join that
  // cannot complete leaves the claim undecided: the next request asks again.
  if (*verdict == TokenVerdict::kAccepted && !service_user &&
      joinShadow(ctx, peer_id, claim, verdict)) {
    return;
  }
  // Taken, a persistent device of its own: it is named as a claim the server
  // took from the start is, so that the peer's process reopens it after a
  // restart. It served nothing yet, so its poster stored nothing. (The
  // signed-in service's user's goes: its caller proves the peer.)
  if (*verdict == TokenVerdict::kAccepted && !service_user && !shadow->kind.ephemeral &&
      !shadow->kind.oneshot) {
    installPoster(ctx, peer_id, shadow.get(), gctx, shadow->address, shadow->kind, false);
  }
  const std::lock_guard<std::mutex> lock(gctxs_mutex_);
  // A claim that decided it meanwhile had the later token.
  if (shadow->token_verdict == TokenVerdict::kUndecided) shadow->token_verdict = *verdict;
}

void ServiceHandler::installPoster(const std::shared_ptr<Context>& ctx, PeerID peer_id,
                                   Shadow* shadow, GlobalContext& gctx, const std::string& address,
                                   const ShadowKind& kind, bool alone) {
  const UserID uid = gctx.GetUID();
  const std::string slot = claimRecordSlot(*ctx, shadow, uid, address, alone);
  // Queued before the poster's first load, which then finds the record
  // that the earlier release stored for this peer at this address.
  if (slot == persistentRecordSlot(address)) {
    manager_->EmplaceOrRunTask<AdoptEarlierShadowRecordTask>(
        ctx, recordName(uid, earlierRecordSlot(peer_id, address), kind.anonymous),
        recordName(uid, slot, kind.anonymous), gctx.UserDBLocationIn(cache_dir_), stored_in_use_);
  }
  gctx.setDeviceKeyPoster(
      std::make_unique<Phase2LocalDeviceKeyPoster>(&gctx, device_secret_cache_, cache_dir_, slot));
}

void ServiceHandler::takeMemberToken(const std::shared_ptr<Context>& ctx, PeerID peer_id,
                                     Shadow& shadow, const std::string& token) {
  GlobalContext& gctx = *shadow.gctx->GetGCtx();
  proveToken(
      ctx, gctx, gctx.GetJBDeviceID(), shadow.address, token,
      "peer " + std::to_string(peer_id) + "'s token not taken for the shadow of " + gctx.GetUID());
  gctx.GetJBClient()->UpdateAccessToken(token);
}

void ServiceHandler::borrowEscrowDevice(const std::shared_ptr<Context>& ctx, PeerID peer_id,
                                        GlobalContext& shadow,
                                        const client::SetInitUserArgsRPCRequest& request) {
  const UserID uid(request.uid());
  // The service's loader fetches with the service's device, whose key the
  // request's context does not carry; the fetch still ends with the
  // request. The escrow box is sealed to the service's user's latest
  // generation, which a rotation of the service's key may have made.
  IUserLoader* loader = service_gctx_->GetGCtx()->GetUserLoader();
  const std::shared_ptr<const User> user = LoadWithSettledKey(
      ctx, *service_gctx_->GetDeviceKeyProvider(), [&](const std::shared_ptr<Context>& as_service) {
        return loader->LoadUser(as_service, LoadUserArg(uid).SetForceLatest());
      });
  // Every refusal comes after the proof, so that a peer without the user's
  // token learns neither whether the user has an escrow device nor whether
  // the service could open its box, which the service can only for a box
  // sealed to its own user.
  proveEscrowHolder(
      ctx, shadow, *user, request.address(), request.access_token(),
      "peer " + std::to_string(peer_id) + " not proven to hold the escrow device of " + uid);
  // The service's device is the user's persistent one; the user's escrow
  // device is not the service's to lend to its own user's peer, signed in
  // or signing in (the loader opens no box of its own user's either).
  bool own_user = false;
  {
    const std::lock_guard<std::mutex> lock(gctxs_mutex_);
    own_user = static_cast<const std::string&>(uid) == service_gctx_->GetGCtx()->GetUID();
  }
  if (own_user) {
    throw ClientException(
        1, "one-shot mode for " + uid + ": the service runs as that user; use its device",
        EXT_CODE_NONE);
  }
  shadow.setDeviceKeyPoster(EscrowDeviceKeyPoster::Make(&shadow, user));
}

void ServiceHandler::proveEscrowHolder(const std::shared_ptr<Context>& ctx, GlobalContext& shadow,
                                       const User& user, const std::string& address,
                                       const std::string& token, const std::string& refusal) const {
  const std::optional<client::UserSigchainDeviceEntry> escrow = user.GetActiveEscrowDevice();
  try {
    const auto check = tokenCheck(&shadow, address, token, curly_);
    for (const client::UserSigchainDeviceEntry& device : user.GetActiveDevices()) {
      if (escrow && device.device_id().device_id() == escrow->device_id().device_id()) continue;
      try {
        (void)check->GetKeyWrappingKey(ctx,
                                       JBDeviceID(device.device_id().device_id()).ToHexString());
        return;
      } catch (const HTTPResponseException& e) {
        // That device has no key-wrapping key there: the next may.
        if (e.get_http_status() != 404) throw;
      }
    }
  } catch (...) {
    Log(ctx, nullptr, __func__, __LINE__,
        refusal + ": " + ExceptionToErrorDesc(__func__, std::current_exception()).printf(),
        LogLevel_Error);
    throw;
  }
  Log(ctx, nullptr, __func__, __LINE__,
      refusal +
          ": no device of the user has a key-wrapping key to check the "
          "token against",
      LogLevel_Error);
  throw ClientException(1,
                        "one-shot mode for " + shadow.GetUID() +
                            ": the token cannot be proven, no device of the user has a "
                            "key-wrapping key",
                        EXT_CODE_NONE);
}

void ServiceHandler::leaveShadow(const std::shared_ptr<Context>& ctx, PeerID peer_id,
                                 const UserID& uid) {
  std::pair<std::shared_ptr<Shadow>, bool> left;
  {
    const std::lock_guard<std::mutex> lock(gctxs_mutex_);
    left = eraseEntryLocked(peer_id, uid);
  }
  if (left.second) shutDownShadow(ctx, left.first);
}

void ServiceHandler::setInitUserArgs(const std::shared_ptr<Context>& ctx, PeerID peer_id,
                                     const client::SetInitUserArgsRPCRequest& request) {
  const UserID uid(request.uid());
  const std::string& address = request.address();
  // A peer of a user the service is signing in proves itself once that
  // sign-in is through, rather than making a device beside the service's.
  // A refused one has had its join's check.
  // The claim's token is checked once, whichever step asks first.
  std::optional<TokenVerdict> verdict;
  awaitSignInOf(ctx, request, verdict);
  bool service_user = false;
  // A claim of the signed-in service's user whose proof did not pass.
  bool unproven_service_user = false;
  {
    const std::lock_guard<std::mutex> lock(gctxs_mutex_);
    if (uid.empty()) throw UnknownUserError(uid, shadowCountLocked(peer_id));
    service_user = namesServiceUserLocked(uid);
  }
  // The service's context takes its token and address from the host alone;
  // a peer of its user at its key server only proves itself. A one-shot
  // claim is proven by its borrow, as one of any other user is.
  if (service_user && address == serviceAddress() && !request.oneshot()) {
    try {
      proveServiceUser(ctx, peer_id, uid, address, request.access_token());
      Log(ctx, nullptr, "handleSetInitUserArgs", __LINE__, "gctx already exists, skipping creation",
          LogLevel_Info);
      return;
    } catch (const UnknownUserError&) {
      // Proven, for a user the service no longer runs as.
      throw;
    } catch (...) {
      // A refused claim is answered as a refused join of a user nobody
      // runs as: with a shadow of its own, which its token cannot sign in,
      // after the one round trip of its check; one the server could not
      // check as such a join that decided nothing.
      verdict = verdictOfFailedCheck(std::current_exception());
      unproven_service_user = true;
    }
  }
  const PeerShadowScope for_peer;
  // The escrow device is the one the service's loader holds for the user of
  // the service's key server, whatever another address calls that user.
  if (request.oneshot() && address != serviceAddress()) {
    throw ClientException(1, "one-shot mode for " + uid + " only at the service's key server",
                          EXT_CODE_NONE);
  }
  const InitUserPersistentAuthOptions options = initAuthOptions(request);
  const ShadowKind kind = ShadowKind::Of(request);
  if (const std::shared_ptr<Shadow> own = findShadow(peer_id, uid)) {
    TokenVerdict own_verdict = TokenVerdict::kAccepted;
    {
      const std::lock_guard<std::mutex> lock(gctxs_mutex_);
      own_verdict = own->token_verdict;
    }
    // A shadow made with a token its server took is not the one of a claim
    // of the service's user that it does not prove: that one's slot is
    // fresh. One whose check decided nothing is claimed afresh, so that
    // the claim's check may let it join another peer's shadow of its user.
    if (own->address == address && own->kind == kind && own_verdict != TokenVerdict::kUndecided &&
        (own_verdict == TokenVerdict::kRefused || !unproven_service_user)) {
      // A member of another peer's shadow hands in its own token, once
      // proven; the options stay the owner's.
      if (own->owner == peer_id) {
        // A shadow whose token its server refused has each claim checked,
        // as a claim of the service's user is proven each time, until one
        // passes; a check that decides nothing leaves it as it was, and
        // never clears a refusal.
        if (own_verdict == TokenVerdict::kRefused) {
          const TokenVerdict now = claimVerdict(ctx, request, verdict);
          const std::lock_guard<std::mutex> lock(gctxs_mutex_);
          if (now != TokenVerdict::kUndecided) own->token_verdict = now;
        }
        GlobalContext& gctx = *own->gctx->GetGCtx();
        gctx.GetJBClient()->UpdateAccessToken(request.access_token());
        gctx.setInitAuthOptions(options);
      } else {
        takeMemberToken(ctx, peer_id, *own, request.access_token());
      }
      Log(ctx, nullptr, "handleSetInitUserArgs", __LINE__, "gctx already exists, skipping creation",
          LogLevel_Info);
      return;
    }
    // Another key server or another kind of device: another device, in a
    // shadow of its own, whose records are named by its own kind.
    leaveShadow(ctx, peer_id, uid);
  }
  // A claim whose token the server did not take joins no shadow; one never
  // checked (a one-shot claim, proven by its borrow) counts as taken.
  if (verdict.value_or(TokenVerdict::kAccepted) == TokenVerdict::kAccepted &&
      joinShadow(ctx, peer_id, request, verdict)) {
    Log(ctx, nullptr, "handleSetInitUserArgs", __LINE__, "gctx already exists, skipping creation",
        LogLevel_Info);
    return;
  }
  const TokenVerdict token_verdict = verdict.value_or(TokenVerdict::kAccepted);

  const std::shared_ptr<GlobalContextWithDeviceKey> shadow =
      prepareUserGCtx(ctx, uid, request.hardware_id(), peer_id);
  std::shared_ptr<Shadow> made;
  {
    const std::lock_guard<std::mutex> lock(gctxs_mutex_);
    const auto found = gctxs_.find({peer_id, uid});
    if (found != gctxs_.end() && found->second->gctx == shadow) made = found->second;
    if (made && made->owner == peer_id) {
      made->address = address;
      made->kind = kind;
      made->token_verdict = token_verdict;
    }
  }
  // Another request of this peer joined a shadow meanwhile: its owner's.
  if (made && made->owner != peer_id) {
    Log(ctx, nullptr, "handleSetInitUserArgs", __LINE__, "gctx already exists, skipping creation",
        LogLevel_Info);
    return;
  }
  GlobalContext* gctx = shadow->GetGCtx();
  gctx->setInitAuthOptions(options);
  shadow->GetDeviceKeyProvider()->SetDeviceKey(nullptr);
  if (const std::shared_ptr<IRaradiverClient> client = gctx->FindJBClient()) {
    client->UpdateAccessToken(request.access_token());
    client->UpdateAddress(address);
  } else {
    gctx->setJBClient(
        std::make_shared<RESTRaradiverClient>(gctx, address, request.access_token(), curly_));
  }
  gctx->setManager(manager_);
  try {
    if (kind.oneshot) {
      borrowEscrowDevice(ctx, peer_id, *gctx, request);
      if (made) made->owner_proven = true;
      return;
    }
    installPoster(ctx, peer_id, made.get(), *gctx, address, kind,
                  kind.ephemeral || token_verdict != TokenVerdict::kAccepted);
  } catch (...) {
    // A shadow that could not be set up is not kept: the peer's next
    // request makes a new one.
    leaveShadow(ctx, peer_id, uid);
    throw;
  }
}

std::string ServiceHandler::claimRecordSlot(Context& ctx, Shadow* shadow, const UserID& uid,
                                            const std::string& address, bool alone) {
  // A removal running now reads what is in use before this claim or after
  // it, never in between.
  const std::unique_lock<std::mutex> claim = stored_in_use_->Claim(ctx);
  const std::lock_guard<std::mutex> lock(gctxs_mutex_);
  std::string slot = persistentRecordSlot(address);
  // Records are named by user and slot: only a shadow of the same user
  // holds the name.
  const bool held = std::any_of(gctxs_.begin(), gctxs_.end(), [&](const auto& entry) {
    return entry.first.second == uid && entry.second.get() != shadow &&
           entry.second->record_slot == slot;
  });
  const bool fresh = alone || held;
  if (fresh) slot = freshRecordSlot();
  if (shadow != nullptr) {
    shadow->record_slot = slot;
    shadow->record_slot_fresh = fresh;
  }
  return slot;
}

ShadowRecord ServiceHandler::storedRecordOf(const Shadow& shadow) const {
  GlobalContext& gctx = *shadow.gctx->GetGCtx();
  ShadowRecord entry;
  {
    const std::lock_guard<std::mutex> lock(gctxs_mutex_);
    entry.record = recordName(gctx.GetUID(), shadow.record_slot, shadow.kind.anonymous);
  }
  const db::UserDBLocation location = gctx.UserDBLocationIn(cache_dir_);
  if (!db::InMemory(location)) {
    entry.database = CachedDatabaseName(location);
  }
  return entry;
}

ShadowRecord ServiceHandler::serviceDevice() const {
  const GlobalContext& service = *service_gctx_->GetGCtx();
  // The name the service's poster writes its record under: it keeps no
  // slot of another instance.
  return {.record = getSecretStoreKeyForDeviceKey(service.GetUID(), kFixedPhase2HardwareID,
                                                  service.GetInitAuthOptions()),
          .database = CachedDatabaseName(service.UserDBLocationIn(cache_dir_))};
}

void ServiceHandler::IndexServiceDevice(const std::shared_ptr<Context>& ctx) {
  if (db::InMemory(service_gctx_->GetGCtx()->UserDBLocationIn(cache_dir_))) return;
  manager_->EmplaceTask<IndexShadowRecordTask>(ctx, serviceDevice(), stored_in_use_, cache_dir_);
}

LiveStoredDevices ServiceHandler::liveStoredDevices() const {
  LiveStoredDevices live;
  std::vector<std::shared_ptr<Shadow>> stored;
  {
    const std::lock_guard<std::mutex> lock(gctxs_mutex_);
    for (const auto& [key, shadow] : gctxs_) {
      if (shadow->kind.ephemeral) continue;
      if (!shadow->record_slot.empty()) {
        live.records.push_back(recordName(key.second, shadow->record_slot, shadow->kind.anonymous));
      }
      if (!shadow->kind.oneshot) stored.push_back(shadow);
    }
  }
  // The service's own device is no shadow's: it stays too, whatever device
  // the service runs as.
  const ShadowRecord own = serviceDevice();
  live.own_record = own.record;
  live.databases.push_back(own.database);
  const auto opened = [&live](const GlobalContext& gctx) {
    db::DatabaseFile file = gctx.DBFile();
    if (!file.name.empty()) live.files.push_back(std::move(file));
  };
  opened(*service_gctx_->GetGCtx());
  for (const std::shared_ptr<Shadow>& shadow : stored) {
    const std::string database = storedRecordOf(*shadow).database;
    if (!database.empty()) live.databases.push_back(database);
    opened(*shadow->gctx->GetGCtx());
  }
  return live;
}

void ServiceHandler::indexStoredRecord(const std::shared_ptr<Context>& ctx, const Shadow& shadow) {
  manager_->EmplaceTask<IndexShadowRecordTask>(ctx, storedRecordOf(shadow), stored_in_use_,
                                               cache_dir_);
}

void ServiceHandler::forgetEarlierEscrowDatabase(const std::shared_ptr<Context>& ctx,
                                                 const GlobalContext& shadow) {
  const db::UserDBLocation location = shadow.UserDBLocationIn(cache_dir_);
  if (db::InMemory(location)) return;
  forgetUnindexedDatabases(ctx, {CachedDatabaseName(location)});
}

void ServiceHandler::ForgetEarlierEscrowDatabases(const std::shared_ptr<Context>& ctx) {
  GlobalContext& service = *service_gctx_->GetGCtx();
  if (!service.HasDBConn()) return;
  const db::UserDBLocation location = service.UserDBLocationIn(cache_dir_);
  if (db::InMemory(location)) return;
  // What a start looks at is what the cache directory holds now: the
  // service's own file and the stored devices' are no earlier borrow's, and
  // the users' chains are read only for a file left beside them. However
  // many users and escrow devices the service has seen, a start with
  // nothing to forget costs one pass over the directory and one read of the
  // index.
  std::vector<std::string> names;
  try {
    std::vector<std::string> present = db::ListUserDBFiles(cache_dir_, location.dev_key_server);
    std::erase(present, CachedDatabaseName(location));
    if (present.empty()) return;
    std::vector<std::uint8_t> index;
    const jexobox::util::BytesWiper wipe_index{&index};
    (void)SecretStoreGetTask::RunSync(*manager_, *service.GetClock(), ctx, kSSKShadowRecords,
                                      index);
    present = UnindexedDatabases(std::move(present), index);
    if (present.empty()) return;
    names = EarlierEscrowDatabasesAmong(ctx, SigchainStorage(&service), location, present);
  } catch (const ContextCanceledException&) {
    throw;
  } catch (...) {
    // The next start looks again.
    Log(ctx, nullptr, __func__, __LINE__,
        "the earlier releases' escrow files could not be looked for: " +
            ExceptionToErrorDesc(__func__, std::current_exception()).printf(),
        LogLevel_Error);
    return;
  }
  if (!names.empty()) forgetUnindexedDatabases(ctx, std::move(names));
}

void ServiceHandler::forgetUnindexedDatabases(const std::shared_ptr<Context>& ctx,
                                              std::vector<std::string> names) {
  manager_->EmplaceTask<ForgetUnindexedDatabasesTask>(ctx, std::move(names), stored_in_use_,
                                                      cache_dir_);
}

void ServiceHandler::KeepServiceKeyed(const std::shared_ptr<Context>& ctx) {
  DeviceKeyProvider& provider = *service_gctx_->GetDeviceKeyProvider();
  if (provider.HasDeviceKey()) return;
  // A peer's request waits here for the sign-in: a wait its cancel ends.
  sign_in_turn_.LockUnlessCanceled(*ctx);
  const std::lock_guard<WorkerOnlyMutex> turn(sign_in_turn_, std::adopt_lock);
  GlobalContext& service = *service_gctx_->GetGCtx();
  // Signed out meanwhile, or keyed again by another request: the sign-in
  // decides.
  if (!service.IsInitedAndAuthed() || provider.HasDeviceKey()) {
    rekey_owed_ = false;
    return;
  }
  try {
    service.GetDeviceKeyPoster()->EnsureDeviceKey(ctx, provider, service.GetInitAuthOptions());
  } catch (...) {
    rekey_owed_ = true;
    throw;
  }
  rekey_owed_ = false;
}

bool ServiceHandler::ServiceRekeyOwed() const { return rekey_owed_; }

std::shared_ptr<GlobalContextWithDeviceKey> ServiceHandler::ensureDeviceKey(
    const std::shared_ptr<Context>& ctx, PeerID peer_id, const UserID& uid) {
  const std::shared_ptr<GlobalContextWithDeviceKey> user_gctx =
      GetUserGCtx(ctx, uid, peer_id, true);
  // The service's context is signed in: only its sign-in builds it.
  if (user_gctx.get() == service_gctx_) {
    KeepServiceKeyed(ctx);
    return user_gctx;
  }
  const std::shared_ptr<Shadow> shadow = findShadow(peer_id, uid);
  if (!shadow || shadow->gctx != user_gctx) {
    const std::lock_guard<std::mutex> lock(gctxs_mutex_);
    throw UnknownUserError(uid, shadowCountLocked(peer_id));
  }
  const PeerShadowScope for_peer;
  GlobalContext* gctx = user_gctx->GetGCtx();
  DeviceKeyProvider* provider = user_gctx->GetDeviceKeyProvider();
  try {
    gctx->GetDeviceKeyPoster()->EnsureDeviceKey(ctx, *provider, gctx->GetInitAuthOptions());
  } catch (...) {
    if (!stillServes(uid, user_gctx.get(), peer_id)) throwDropped(uid);
    throw;
  }
  {
    const std::lock_guard<std::mutex> completing(shadow->completion);
    // Only a persistent device, which a later shadow reopens, keeps its
    // database in a file; its record and file are indexed once opened, so
    // that past the index's bound the oldest go. A guest's device is its
    // shadow's alone (its record slot is fresh), and a one-shot shadow
    // borrows a device it stores nothing for: a file of either would never
    // be opened again.
    if (!gctx->HasDBConn()) {
      const bool stored = !shadow->kind.ephemeral && !shadow->kind.oneshot;
      if (shadow->kind.oneshot) forgetEarlierEscrowDatabase(ctx, *gctx);
      gctx->setDB(provider, stored ? cache_dir_ : SQLiteMemoryDB);
      if (stored) indexStoredRecord(ctx, *shadow);
      // A shadow's database, in memory or a file of its own, holds no floor
      // for a user it has not loaded: the service's, which holds what this
      // device verified at its key server, stands for it.
      gctx->setFloorWitness(service_gctx_->GetGCtx());
    }
    if (!gctx->HasUserLoader()) {
      // A shadow's user is not the host's: its loader does none of the own
      // user's duties (approval prompts, logouts, key rotations) for it.
      gctx->setUserLoader(std::make_unique<ReloadingUserLoader>(
          gctx, std::make_unique<UserLoader>(gctx, kUserLoaderBatchLimit,
                                             UserLoader::OwnUserDuties::kSkip)));
    }
    if (!gctx->HasSigchainInbox())
      gctx->setSigchainInbox(std::make_unique<LocalSigchainInbox>(gctx));
    if (!gctx->HasServerKeys()) gctx->setServerKeys(std::make_unique<ServerKeys>(gctx));
  }
  // Outside the completion's lock: the check waits for the key server.
  if (shadow->owner == peer_id) proveOwner(ctx, *shadow);
  return user_gctx;
}

}  // namespace jexobase
