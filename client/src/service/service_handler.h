#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "api/user_id.h"
#include "client/rpc_requests.pb.h"
#include "core/labeling_logger.h"
#include "ipc/ipc_service.h"
#include "ipc/rpc_responder.h"
#include "ipc/rpc_type.h"
#include "runtime/global_context.h"
#include "zududur/cpp/secret_string.h"

namespace jexobase {

class Context;
class GlobalContextWithDeviceKey;
class ICurly;
class IDeviceSecretStorageCache;
class ILogger;
class Manager;
class User;
class WorkerThreadPool;

// What the identity and device service answers to the other library
// instances of its host: device-key, user-loading and inbox requests, each
// run on the service's worker pool against the per-user context of the user
// the request names. That is the service's own context for the service's
// user and, for any other user, a shadow context this handler keeps: made by
// a peer's SetInitUserArgs and completed by its EnsureDeviceKey. A shadow
// serves only the peer that set it up and the peers whose own access token
// the key server accepted for its user; only the peer that set it up may
// change it. The service's own user serves every peer, and no peer changes
// the service's context. A shadow is shared by the requests running on it:
// one dropped while they run stays alive until they end, and they end with
// an error.
class ServiceHandler : public LabelingLogger {
 public:
  // The host's number for the peer instance that sent a request.
  using PeerID = unsigned long;

  // Nothing but the pool is owned; the service's context, the manager, the
  // logger, the cache and the request layer must outlive the handler.
  ServiceHandler(std::shared_ptr<WorkerThreadPool> pool, GlobalContextWithDeviceKey* service_gctx,
                 Manager* manager, ILogger* logger, IDeviceSecretStorageCache& device_secret_cache,
                 std::string cache_dir, ICurly& curly);
  // Shuts every shadow down, then destroys it.
  ~ServiceHandler() override;
  ServiceHandler(const ServiceHandler&) = delete;
  ServiceHandler& operator=(const ServiceHandler&) = delete;

  // Puts the nine handlers on one peer's service; main thread only (throws
  // InternalError 1/64 otherwise). A second call keeps the first handlers.
  void RegisterServiceRPCs(const std::shared_ptr<Context>& ctx, IPCService& service,
                           PeerID peer_id);

  // The context to use for `uid` on behalf of `peer_id`: the service's own
  // for the service's user (an obsolete shadow of that user is shut down
  // and dropped first), else the shadow that peer set up. Throws
  // UnknownUserError otherwise, and for an empty user id.
  std::shared_ptr<GlobalContextWithDeviceKey> GetUserGCtx(const std::shared_ptr<Context>& ctx,
                                                          const UserID& uid, PeerID peer_id);
  // Whether `peer_id` has named the service's own user in a request that
  // resolved to the service's context: such a peer runs as the service's
  // user and may be told its device key and access token.
  bool ServesServiceUser(PeerID peer_id) const;
  // The same, false (and a debug line) instead of throwing.
  std::pair<bool, std::shared_ptr<GlobalContextWithDeviceKey>> GetUserGCtxNoThrow(
      const std::shared_ptr<Context>& ctx, const UserID& uid, PeerID peer_id);
  // The context for `uid` that `peer_id` may use, made as an empty shadow
  // that the peer set up when there is none. Throws UnknownUserError when
  // the user has a shadow that does not serve the peer.
  std::shared_ptr<GlobalContextWithDeviceKey> prepareUserGCtx(const std::shared_ptr<Context>& ctx,
                                                              const UserID& uid,
                                                              const std::string& hardware_id,
                                                              PeerID peer_id);

  // The handlers, one per served RPC type; each runs on a pool thread.
  client::SetInitUserArgsRPCResponse handleSetInitUserArgs(
      const std::shared_ptr<Context>& ctx, const PeerID& peer_id,
      const client::SetInitUserArgsRPCRequest& request);
  client::EnsureDeviceKeyRPCResponse handleEnsureDeviceKey(
      const std::shared_ptr<Context>& ctx, const PeerID& peer_id,
      const client::EnsureDeviceKeyRPCRequest& request);
  client::RotateDeviceKeyRPCResponse handleRotateDeviceKey(
      const std::shared_ptr<Context>& ctx, const PeerID& peer_id,
      const client::RotateDeviceKeyRPCRequest& request);
  client::ClearDeviceKeyCacheRPCResponse handleClearDeviceKeyCache(
      const std::shared_ptr<Context>& ctx, const PeerID& peer_id,
      const client::ClearDeviceKeyCacheRPCRequest& request);
  client::ClearDeviceKeyLocalRPCResponse handleClearDeviceKeyLocal(
      const std::shared_ptr<Context>& ctx, const PeerID& peer_id,
      const client::ClearDeviceKeyLocalRPCRequest& request);
  client::LoadUserRPCResponse handleLoadUser(const std::shared_ptr<Context>& ctx,
                                             const PeerID& peer_id,
                                             const client::LoadUserRPCRequest& request);
  client::LoadUserBatchRPCResponse handleLoadUserBatch(
      const std::shared_ptr<Context>& ctx, const PeerID& peer_id,
      const client::LoadUserBatchRPCRequest& request);
  client::UserLoaderDebugUserRPCResponse handleUserLoaderDebugUser(
      const std::shared_ptr<Context>& ctx, const PeerID& peer_id,
      const client::UserLoaderDebugUserRPCRequest& request);
  client::LoadSigchainInboxRPCResponse handleLoadSigchainInbox(
      const std::shared_ptr<Context>& ctx, const PeerID& peer_id,
      const client::LoadSigchainInboxRPCRequest& request);

 private:
  // A shadow context, the peer that set it up and the peers it serves.
  struct Shadow {
    std::shared_ptr<GlobalContextWithDeviceKey> gctx;
    PeerID owner = 0;
    // The owner and the peers admitted with their own access token.
    std::set<PeerID> peers;
    // The access tokens of peers that asked to share the shadow; each is
    // checked with the key server on that peer's EnsureDeviceKey.
    std::map<PeerID, jexobox::util::SecretString> candidates;
  };

  // Wraps a handler so that the service's request thread only queues it:
  // the handler runs on the pool and answers through the responder, or
  // with the error it threw.
  template <RpcType Type, typename Request, typename Response>
  IPCService::Handler<Request, Response> onServiceWorkerThreadSimple(
      std::function<Response(const std::shared_ptr<Context>&, const Request&)> handler);

  // The set-up of a shadow for SetInitUserArgs and its completion for
  // EnsureDeviceKey.
  void setInitUserArgs(const std::shared_ptr<Context>& ctx, PeerID peer_id,
                       const client::SetInitUserArgsRPCRequest& request);
  std::shared_ptr<GlobalContextWithDeviceKey> ensureDeviceKey(const std::shared_ptr<Context>& ctx,
                                                              PeerID peer_id, const UserID& uid);
  // Runs `use` on the context of `uid` for `peer_id`; throws
  // UnknownUserError when that context was dropped while `use` ran.
  template <typename Use>
  auto onUserGCtx(const std::shared_ptr<Context>& ctx, const UserID& uid, PeerID peer_id,
                  const Use& use) -> decltype(use(std::declval<GlobalContextWithDeviceKey&>()));
  // Whether `gctx` is still the context of `uid` that `peer_id` may use.
  bool stillServes(const UserID& uid, const GlobalContextWithDeviceKey* gctx, PeerID peer_id) const;
  // What SetInitUserArgs does for a user whose shadow another peer set up:
  // the peer's access token is kept as its candidacy, and nothing of the
  // shadow changes. False when the user has no such shadow.
  bool offerCandidacy(const UserID& uid, PeerID peer_id, const std::string& access_token);
  // Admits a candidate whose access token the key server accepts for the
  // shadow's user and device, at the address the shadow's owner gave; the
  // candidacy ends either way.
  void admitCandidate(const std::shared_ptr<Context>& ctx, const UserID& uid, PeerID peer_id);

  std::shared_ptr<WorkerThreadPool> pool_;
  GlobalContextWithDeviceKey* service_gctx_;
  // The logger every shadow gets.
  ILogger* logger_;
  IDeviceSecretStorageCache& device_secret_cache_;
  mutable std::mutex gctxs_mutex_;
  std::unordered_map<GlobalContext::MapKey, Shadow> gctxs_;
  // The peers that run as the service's user; guarded by gctxs_mutex_.
  std::set<PeerID> service_user_peers_;
  Manager* manager_;
  std::string cache_dir_;
  ICurly& curly_;
};

// A loaded user as the answer to a LoadUser request: its chain state and,
// when it has one, its not yet verified identity-provider attestation.
client::LoadUserRPCResponse marshalUserLoad(std::shared_ptr<User const> user);

}  // namespace jexobase
