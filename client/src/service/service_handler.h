#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/jb_device_id.h"
#include "api/user_id.h"
#include "client/rpc_requests.pb.h"
#include "core/labeling_logger.h"
#include "ipc/ipc_service.h"
#include "ipc/rpc_responder.h"
#include "ipc/rpc_type.h"
#include "runtime/global_context.h"
#include "service/peer_pool_share.h"
#include "service/stored_devices_in_use.h"

namespace jexobase {

class Context;
class DeviceKey;
class GlobalContextWithDeviceKey;
class ICurly;
class IDeviceSecretStorageCache;
class ILogger;
class Manager;
class User;
class WorkerOnlyMutex;
class WorkerThreadPool;
struct ShadowRecord;

// What the identity and device service answers to the other library
// instances of its host: device-key, user-loading and inbox requests, each
// run on the service's worker pool against the per-user context of the user
// the request names.
//
// Which peer may act as which user is decided here, for every request type
// alike. A peer runs as the service's own user only once proven: it named
// that user and the service's key-server address, and that server gave the
// peer's own token the key-wrapping key of the service's device; until the
// service's sign-in has completed, its user is served as any other (a
// SetInitUserArgs naming it first waits for a sign-in under way), so that
// no answer tells a peer who the service's user is. Any
// other (peer, user) pair has a shadow context of its own, made by the
// peer's SetInitUserArgs with the address it named; a peer shares another
// peer's shadow only when it named the same user and address and that server
// accepted its own token for the shadow's device. A peer's token goes only
// to the address it named, and only the sign-in builds the service's
// context. A shadow is shared only when its owner is proven too (that server
// gave the owner's own token the key-wrapping key of its device) and the
// joiner asked for the same kind of device (guest, anonymous, one-shot). A
// one-shot shadow borrows a user's escrow device from the service's loader:
// only at the service's key server, and only once that server gave the
// peer's own token the key-wrapping key of one of the user's own devices
// (proveEscrowHolder); every other proof is proveToken's. A shadow keeps
// its device-key records and cache entries apart from the service's and
// from every other shadow's; the shadows' guest keys share one list, apart
// from the service's, under the store's one bound. A shadow is shared by
// the requests running on it: one dropped while they run stays alive until
// they end, and they end with an error. A member of a shared shadow may
// hand in its own token once that server accepts it for the shadow's
// device. A guest shadow's database is in memory: its device lives as long
// as its shadow.
class ServiceHandler : public LabelingLogger {
  struct Shadow;

 public:
  // The host's number for the peer instance that sent a request.
  using PeerID = unsigned long;

  // Nothing but the pool is owned; the service's context, the manager, the
  // logger, the cache, the request layer and `sign_in_turn`, which the
  // service's sign-ins hold while they set up its device key, must outlive
  // the handler.
  ServiceHandler(std::shared_ptr<WorkerThreadPool> pool, GlobalContextWithDeviceKey* service_gctx,
                 Manager* manager, ILogger* logger, IDeviceSecretStorageCache& device_secret_cache,
                 std::string cache_dir, ICurly& curly, WorkerOnlyMutex& sign_in_turn);
  // Shuts every shadow down, then destroys it.
  ~ServiceHandler() override;
  ServiceHandler(const ServiceHandler&) = delete;
  ServiceHandler& operator=(const ServiceHandler&) = delete;

  // Puts the nine handlers on one peer's service; main thread only (throws
  // InternalError 1/64 otherwise). A second call keeps the first handlers.
  void RegisterServiceRPCs(const std::shared_ptr<Context>& ctx, IPCService& service,
                           PeerID peer_id);

  // The context `peer_id` may use as `uid`: the service's own once the peer
  // is proven to run as the service's signed-in user, else the peer's shadow
  // of `uid`. A shadow of the service's user at the service's key server,
  // made before the sign-in with a token that server took, is obsolete: it
  // is shut down and dropped, and its token must prove the peer. One whose
  // claim's check decided nothing is checked first (settleUndecidedClaim).
  // Throws UnknownUserError when the peer has no such context (and for an
  // empty user id), the key server's refusal of a proof, and a check that
  // still decides nothing. Until the
  // service's sign-in of `uid` completes, `uid` is not the service's user.
  // `to_post`: the request posts the shadow's device when it has none
  // (EnsureDeviceKey's), and holds its user's device (shareTheUsersDevice).
  std::shared_ptr<GlobalContextWithDeviceKey> GetUserGCtx(const std::shared_ptr<Context>& ctx,
                                                          const UserID& uid, PeerID peer_id,
                                                          bool to_post = false);
  // Cancels the requests still running past their caller's deadline, so
  // that their waits end, and gives back the pool's idle threads no request
  // needs; from the service's own thread, never one of the pool's.
  void CancelOverdueRequests();
  // Whether none of the peer's requests is queued or running.
  bool PeerIdle(PeerID peer_id);
  // What a forgotten peer leaves to shut down: the shadows no other peer
  // uses.
  class PeerRemains {
   private:
    friend class ServiceHandler;
    std::vector<std::shared_ptr<Shadow>> shadows_;
  };
  // What the peer has gone with: its proof and its entries, taken in one
  // step under the handler's lock and with no host call, so that the caller
  // takes them in the same step as the bundle they belong to: a frame under
  // the number handed in after that step starts a life of its own, which
  // the old one's end leaves alone. A shadow it owned that others share
  // passes to one of them. Its next frame finds the peer unproven and
  // without shadows.
  PeerRemains ForgetPeer(PeerID peer_id);
  // Shuts down what ForgetPeer took, outside the caller's locks (a
  // shutdown's lines may reach the host at once); each shadow goes once its
  // last request ends.
  void ShutDown(const std::shared_ptr<Context>& ctx, PeerRemains remains);
  // How many distinct shadows exist.
  std::size_t ShadowCount() const;
  // How many peers are proven to run as a user of the service.
  std::size_t ProvenPeerCount() const;
  // How many shadows one peer uses at most: making or joining one more
  // first drops its entry of the one it used least recently. Each complete
  // shadow holds a database open.
  static constexpr std::size_t kMaxShadowsPerPeer = 4;

  // Whether `peer_id` is proven to run as the service's current user: only
  // such a peer is told its device key and access token. A proof for an
  // earlier user counts for nothing and is forgotten.
  bool ServesServiceUser(PeerID peer_id);
  // The same, false (and a debug line) instead of throwing.
  std::pair<bool, std::shared_ptr<GlobalContextWithDeviceKey>> GetUserGCtxNoThrow(
      const std::shared_ptr<Context>& ctx, const UserID& uid, PeerID peer_id);
  // The peer's own shadow of `uid`, made empty when it has none; the peer's
  // SetInitUserArgs then configures it. Throws UnknownUserError for an
  // empty user id.
  std::shared_ptr<GlobalContextWithDeviceKey> prepareUserGCtx(const std::shared_ptr<Context>& ctx,
                                                              const UserID& uid,
                                                              const std::string& hardware_id,
                                                              PeerID peer_id);

  // A request that used the service's context never leaves it keyless (a
  // peer's clear of its cache or of its local key): when it has no device
  // key, the service's poster puts one back, in the sign-in's turn, as the
  // sign-in does. Nothing when the service is not signed in. On a worker
  // thread.
  void KeepServiceKeyed(const std::shared_ptr<Context>& ctx);
  // Whether the last re-key of KeepServiceKeyed failed: the service's beat
  // then tries it again. A device logged out or deprovisioned, which no
  // failed re-key left keyless, is not re-keyed by it.
  bool ServiceRekeyOwed() const;
  // Once the service's database is open: the files earlier releases kept
  // for one-shot borrows by the users it holds go, even of a user who never
  // borrows again. On a worker thread.
  void ForgetEarlierEscrowDatabases(const std::shared_ptr<Context>& ctx);
  // Once the service's database is open: its own device goes on the index
  // of stored devices, its record with its file. A later start that finds
  // the record lost sets up a new device under the same record, and the
  // index then gives back the file no key opens any more.
  void IndexServiceDevice(const std::shared_ptr<Context>& ctx);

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
  // The kind of device a peer asks for: a guest's (ephemeral), an
  // anonymous one, or the user's escrow device (one-shot mode). A peer that
  // asks for another kind than its shadow holds gets a new shadow.
  struct ShadowKind {
    bool ephemeral = false;
    bool anonymous = false;
    bool oneshot = false;
    static ShadowKind Of(const client::SetInitUserArgsRPCRequest& request);
    bool operator==(const ShadowKind&) const = default;
  };
  // What a claim's check made of its token: the named server took it,
  // refused it, or decided nothing (an error, a garbled or missing answer).
  enum class TokenVerdict { kAccepted, kRefused, kUndecided };
  // A shadow context and who may change it.
  struct Shadow {
    std::shared_ptr<GlobalContextWithDeviceKey> gctx;
    // The peer whose SetInitUserArgs sets its options: the one that made
    // it, or a member once that one has left it.
    std::atomic<PeerID> owner{0};
    // The key server the owner named, set with its key-server client; every
    // peer of the shadow named it too.
    std::string address;
    // The kind of device the owner asked for, fixed when the shadow is
    // made: its records are named by it.
    ShadowKind kind;
    // Where its device-key record and cache entries are named (its user's
    // slot at its address, or a fresh one, see claimRecordSlot); guarded by
    // gctxs_mutex_, as is whether that slot is fresh.
    std::string record_slot;
    bool record_slot_fresh = false;
    // What the server the owner named made of its token at the claim (a
    // join's check, or the proof as the service's signed-in user). Refused:
    // the shadow is that peer's own, as one of a user nobody runs as is,
    // and never taken for the service's context, even once the service
    // signs in as its user, so that a claim answers alike whatever the
    // sign-in's progress; its peer claims again to be proven. Undecided:
    // the shadow serves nothing until checked again, for every user alike
    // (settleUndecidedClaim), and a later claim is made afresh. A later
    // claim's check that decides nothing leaves a refusal. Guarded by
    // gctxs_mutex_.
    TokenVerdict token_verdict = TokenVerdict::kAccepted;
    // Set once the server at `address` gave the owner's own token the
    // key-wrapping key of the shadow's device: only then may it be shared.
    std::atomic<bool> owner_proven{false};
    // Set while the owner's check could not complete: a joiner is refused.
    std::atomic<bool> owner_unsettled{false};
    // Set when a device-key request on the accepted shadow, with no device
    // yet, found no other shadow of its user to give way to
    // (shareTheUsersDevice): the device it posts is its user's at its
    // address for its kind, and a later accepted shadow of that user shares
    // it at once, its post still under way. Guarded by gctxs_mutex_.
    bool users_device = false;
    // Serialises the completion's checks and installs (database, loader,
    // inbox, server keys), so that no two requests install one of them.
    std::mutex completion;
  };
  // A (peer, user) pair; several pairs of one user may share a shadow.
  using ShadowKey = std::pair<PeerID, std::string>;

  // Wraps a handler of `peer_id`'s requests so that the service's request
  // thread only queues it: the handler runs on the peer's share of the pool
  // and answers through the responder, or with the error it threw.
  template <RpcType Type, typename Request, typename Response>
  IPCService::Handler<Request, Response> onServiceWorkerThreadSimple(
      PeerID peer_id,
      std::function<Response(const std::shared_ptr<Context>&, const Request&)> handler);

  // The set-up for SetInitUserArgs and the completion for EnsureDeviceKey.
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
  // A request whose shadow was dropped while it ran ends with this error,
  // whatever its work met on the way (the drop clears the device key).
  [[noreturn]] static void throwDropped(const UserID& uid);

  // An earlier release kept a one-shot shadow's database in a file named
  // by its user and the escrow device it borrows (installed in `shadow`):
  // the file goes, as no shadow opens it again.
  void forgetEarlierEscrowDatabase(const std::shared_ptr<Context>& ctx,
                                   const GlobalContext& shadow);
  // Queues the removal of the files `names` but those of stored devices:
  // the index's, and those of live shadows that store their device.
  void forgetUnindexedDatabases(const std::shared_ptr<Context>& ctx,
                                std::vector<std::string> names);
  // Names the record slot of `shadow`, new, of `uid` and the kind given, at
  // `address`, and records it there. No two shadows of one user in use share a
  // slot. A device `alone`, its shadow's only, has a fresh slot: a guest's
  // (its database is in memory), and that of a shadow whose claim's token its
  // server did not take (a claim of the service's user it did not prove among
  // them), whose records no later shadow of that user, nor a later handler,
  // may name, and which takes no genuine peer's slot. A persistent shadow
  // takes its user's slot at the address, whatever the peer's number, so that
  // a peer of the user coming back under a fresh number reopens its device,
  // once its token gets that device's key-wrapping key; while a shadow in use
  // holds that slot, a fresh one: a second process neither reads nor replaces
  // the live shadow's records. A fresh slot's record and database go with its
  // shadow. Waits for a running removal of stored devices only until `ctx` is
  // cancelled: then throws, naming no slot.
  std::string claimRecordSlot(Context& ctx, Shadow* shadow, const UserID& uid,
                              const std::string& address, bool alone);
  // The device-key record and database file of a complete persistent
  // shadow, as the index names them.
  ShadowRecord storedRecordOf(const Shadow& shadow) const;
  // The same of the service's own device, which every removal spares.
  ShadowRecord serviceDevice() const;
  // The records and database files that live shadows use, and the
  // service's own record and database: read by every removal of a stored device as it
  // runs, inside stored_in_use_'s turn.
  LiveStoredDevices liveStoredDevices() const;
  // Puts the shadow's record and file in the index of stored shadow records
  // as the one set up most recently; the oldest past the index's bound that
  // no live shadow uses go.
  void indexStoredRecord(const std::shared_ptr<Context>& ctx, const Shadow& shadow);
  // Queues a sweep of the stored devices, unless one queued has not begun:
  // that one reads what is in use when it runs, a reap's shadows all gone.
  void queueSweep(const std::shared_ptr<Context>& ctx);
  // Under gctxs_mutex_: whether `uid` is the service's user, signed in.
  // Before its sign-in completes, and after one failed, a request naming
  // that user is served as one naming any other: on the peer's own shadow.
  bool namesServiceUserLocked(const UserID& uid) const;
  // For a request naming the service's user at the service's key server
  // before the sign-in is through, but a one-shot one (proven by its
  // borrow, as any user's): makes the claim's check (claimVerdict, as for
  // any claim), and when that server took the token, returns once a
  // sign-in under way has set up its device, or failed. A token refused, or
  // a check that decided nothing, waits for nothing, as a claim of a user
  // nobody runs as does not. Returns at once for any other request. Throws
  // ContextCanceledException once `ctx` is cancelled first (at its
  // caller's deadline).
  void awaitSignInOf(const std::shared_ptr<Context>& ctx,
                     const client::SetInitUserArgsRPCRequest& request,
                     std::optional<TokenVerdict>& verdict);
  // Under gctxs_mutex_: whether the peer proved to run as the service's
  // current, signed-in user.
  bool provenLocked(PeerID peer_id) const;
  // The address of the service's own key server; none before the service's
  // first sign-in of its life names one, and then no address is its.
  std::optional<std::string> serviceAddress() const;
  // Throws, after logging `refusal` and why, unless the key server at
  // `address` gives `token` the key-wrapping key of `device`, a device of
  // `target`'s user: only a token of that user gets it. The token goes
  // nowhere else. Every peer that is handed a device it did not make passes
  // here first.
  void proveToken(const std::shared_ptr<Context>& ctx, GlobalContext& target,
                  const JBDeviceID& device, const std::string& address, const std::string& token,
                  const std::string& refusal) const;
  // Proves the peer as the service's user with the token it gave for
  // `address`, the service's key server, then records it in the audience
  // and drops its shadow of that user.
  void proveServiceUser(const std::shared_ptr<Context>& ctx, PeerID peer_id, const UserID& uid,
                        const std::string& address, const std::string& token);
  // Makes the peer share another peer's complete shadow of `uid` at the
  // address it named, of the kind it asked for and with a proven owner, when
  // that server accepts its token: true. Else the peer makes its own,
  // whether there is none to share or the server refuses its token, so
  // that a refused peer learns nothing of the users other peers run as.
  // Either way the server checks the token once (a one-shot claim's is
  // checked by its borrow): with no shadow to share by claimVerdict, else
  // against the shadow's device unless `verdict` already holds the claim's
  // acceptance; `verdict` then holds what the check made of the token. A
  // claim it does not accept, or one it decided nothing of, makes its own.
  bool joinShadow(const std::shared_ptr<Context>& ctx, PeerID peer_id,
                  const client::SetInitUserArgsRPCRequest& request,
                  std::optional<TokenVerdict>& verdict);
  // The round trip a join's check makes, to `address` with `token`, for
  // `uid` and a device that names nothing, on a context that carries
  // nothing of the service's: the server's refusal, or its "not found" for
  // that device (which only a token it took gets), or nothing decided.
  TokenVerdict checkTokenAsAJoin(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                 const std::string& hardware_id, const std::string& address,
                                 const std::string& token) const;
  // What a check's failure says of the token: refused (401 or 403), or
  // nothing decided. A check cut short rethrows: the request it serves ends
  // with it, and no claim is served half checked.
  static TokenVerdict verdictOfFailedCheck(const std::exception_ptr& failure);
  // The claim's one check of its token: `verdict` holds it once made, so
  // that whichever steps of one claim ask (the wait for a sign-in, the
  // recheck of a refused shadow, the join), the server is asked once, as
  // for a claim of any user.
  TokenVerdict claimVerdict(const std::shared_ptr<Context>& ctx,
                            const client::SetInitUserArgsRPCRequest& request,
                            std::optional<TokenVerdict>& verdict) const;
  // Before a shadow serves a request, one whose claim's check decided
  // nothing is checked again, with the shadow's token, for every user
  // alike, so that neither a server that was briefly down keeps a genuine
  // peer from the service's context or from another peer's shadow of its
  // user (which it then joins, rather than make a second device), nor a
  // forged claim answers unlike one of a user nobody runs as. Throws while
  // the server still decides nothing; the next request asks again.
  void settleUndecidedClaim(const std::shared_ptr<Context>& ctx, const UserID& uid, PeerID peer_id);
  // Names the record slot of the peer's new shadow (claimRecordSlot, `alone`
  // as there) and gives its context a poster of its kind's device under it.
  void installPoster(const std::shared_ptr<Context>& ctx, PeerID peer_id, Shadow* shadow,
                     GlobalContext& gctx, const std::string& address, const ShadowKind& kind,
                     bool alone);
  // Under gctxs_mutex_: a complete shadow of `uid` at `address` of `kind`
  // whose owner is proven (or, `unsettled_too`, whose owner's check could
  // not complete), which a peer whose token is good for `uid` may share;
  // null when there is none.
  std::shared_ptr<Shadow> shareableLocked(const UserID& uid, const std::string& address,
                                          const ShadowKind& kind, bool unsettled_too) const;
  // Under gctxs_mutex_: the accepted shadow other than `own`, of its user,
  // address and kind, whose post of their device is under way or done
  // (users_device), its owner's proof still to come; null when there is
  // none.
  std::shared_ptr<Shadow> usersDeviceLocked(const UserID& uid, const Shadow& own) const;
  // One device per user, address and kind: a shadow whose token its server
  // took and that has no device yet gives way to another peer's complete,
  // proven shadow of its user, or else to the one whose device is its
  // user's though its post may still be under way (the poster's turn then
  // makes this peer's request wait for that post, and find its device),
  // however it came to be taken (made while that one was being set up, a
  // refused claim taken on a later claim, a check that decided nothing
  // settled), before it posts a device of its own. Finding neither before
  // its post (`to_post`), it holds its user's device from then on
  // (users_device). The token's acceptance stands in for the proof against
  // that device, as at a join. Before every request a shadow serves
  // (GetUserGCtx).
  void shareTheUsersDevice(const std::shared_ptr<Context>& ctx, const UserID& uid, PeerID peer_id,
                           bool to_post);
  // Once its owner completed the shadow: whether the owner's own token
  // proves the shadow's device at the shadow's address, remembered once it
  // has. Asked in the owner's completion, and again by a joiner whose own
  // token was just proven while the owner is unsettled; a refusal leaves it
  // unshared, a check that cannot complete unsettled until the next check.
  void proveOwner(const std::shared_ptr<Context>& ctx, Shadow& shadow) const;
  // Gives the peer's new shadow the escrow device of its user, as the
  // service's loader holds it, once proveEscrowHolder proved the peer's own
  // token; else throws. Every refusal but the proof's comes after it (the
  // service's user's, signed in or signing in, whose device is not lent; a
  // user with no escrow device; one whose box the service cannot open), so
  // that a token that proves nothing is refused alike for every user.
  void borrowEscrowDevice(const std::shared_ptr<Context>& ctx, PeerID peer_id,
                          GlobalContext& shadow, const client::SetInitUserArgsRPCRequest& request);
  // Throws, after logging `refusal` and why, unless the key server at
  // `address` gives `token` the key-wrapping key of one of `user`'s active
  // devices: that route takes the token alone, so its answer depends on
  // the token, whatever a server makes of a signed device header. The
  // escrow device has none (it is added by a link, and nothing posts one
  // for it), so the user's other devices are asked in turn; a device the
  // server holds no key for (404) passes to the next, any other failure
  // ends the proof. A user none of whose devices has one cannot be proven,
  // and is refused.
  void proveEscrowHolder(const std::shared_ptr<Context>& ctx, GlobalContext& shadow,
                         const User& user, const std::string& address, const std::string& token,
                         const std::string& refusal) const;
  // Drops the peer's entry for `uid`; the shadow is shut down when no peer
  // uses it any more.
  void leaveShadow(const std::shared_ptr<Context>& ctx, PeerID peer_id, const UserID& uid);
  std::shared_ptr<Shadow> findShadow(PeerID peer_id, const UserID& uid) const;
  // Under gctxs_mutex_: erases the pair's entry and returns its shadow, and
  // whether no pair uses it any more (the caller then shuts it down, outside
  // the lock). A shadow still used whose owner left passes to a member.
  std::pair<std::shared_ptr<Shadow>, bool> eraseEntryLocked(PeerID peer_id, const UserID& uid);
  // Under gctxs_mutex_: adds the pair's entry unless it has one, first
  // making room under kMaxShadowsPerPeer; the shadow now in the entry, and
  // the dropped one that no pair uses any more (to shut down outside the
  // lock), if any.
  std::pair<std::shared_ptr<Shadow>, std::shared_ptr<Shadow>> addEntryLocked(
      PeerID peer_id, const UserID& uid, std::shared_ptr<Shadow> shadow);
  // Shuts down a shadow that no pair uses any more, the one way every
  // shadow goes; a guest's stored device key goes with it. Null is skipped.
  void shutDownShadow(const std::shared_ptr<Context>& ctx, const std::shared_ptr<Shadow>& shadow);
  // A member's own token becomes the shared shadow's, once the server at
  // the shadow's address gave it the key-wrapping key of the shadow's
  // device; else throws.
  void takeMemberToken(const std::shared_ptr<Context>& ctx, PeerID peer_id, Shadow& shadow,
                       const std::string& token);
  // Under gctxs_mutex_: whether any pair still uses `shadow`.
  bool inUseLocked(const Shadow& shadow) const;
  // The number of distinct shadows `peer_id` uses, for error texts (the
  // others' would tell it what the other peers do); under gctxs_mutex_.
  std::size_t shadowCountLocked(PeerID peer_id) const;

  // The pool, shared out among the peers: one thread for each at most.
  PeerPoolShare pool_share_;
  GlobalContextWithDeviceKey* service_gctx_;
  // The logger every shadow gets.
  ILogger* logger_;
  IDeviceSecretStorageCache& device_secret_cache_;
  mutable std::mutex gctxs_mutex_;
  std::map<ShadowKey, std::shared_ptr<Shadow>> gctxs_;
  // When each pair last used its entry, on uses_'s count; the same keys as
  // gctxs_, guarded by gctxs_mutex_.
  std::map<ShadowKey, std::uint64_t> last_use_;
  std::uint64_t uses_ = 0;
  // The peers proven to run as the service's user, each with the user it
  // proved; guarded by gctxs_mutex_.
  std::map<PeerID, UserID> service_user_peers_;
  Manager* manager_;
  std::string cache_dir_;
  // The gate of every removal of a stored device; shared with the tasks
  // that remove, which may run after the handler went.
  std::shared_ptr<StoredDevicesInUse> stored_in_use_;
  // Set while a sweep of the stored devices is queued and has not begun.
  std::shared_ptr<std::atomic<bool>> sweep_queued_ = std::make_shared<std::atomic<bool>>(false);
  ICurly& curly_;
  WorkerOnlyMutex& sign_in_turn_;
  std::atomic<bool> rekey_owed_{false};
};

// A loaded user as the answer to a LoadUser request: its chain state and,
// when it has one, its not yet verified identity-provider attestation.
client::LoadUserRPCResponse marshalUserLoad(std::shared_ptr<User const> user);

}  // namespace jexobase
