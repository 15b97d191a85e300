#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/ensure_device_is_provisioned_result.h"
#include "api/i_service.h"
#include "api/init_user_persistent_auth_options.h"
#include "api/reviewed_identity.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "core/forwarding_logger.h"
#include "core/heartbeat_logger.h"
#include "core/labeling_logger.h"
#include "core/lifecycle.h"
#include "core/take_down_budget.h"
#include "core/worker_only_mutex.h"
#include "runtime/contextified.h"
#include "service/peer_entry.h"
#include "sigchain/i_sigchain_inbox_notification_handler.h"
#include "transport/host_answer_port.h"
#include "util/sign_in_credentials.h"

namespace jexobase {

class Context;
class DeviceKeyProvider;
class GlobalContextWithDeviceKey;
class IClock;
class ILogger;
class IPC;
class IRaradiverClient;
class LentServiceUser;
class LocalDeviceSecretStorageCache;
class Manager;
class ServiceHandler;
class User;
class WorkerThreadPool;
namespace background_task {
class BackgroundTaskManager;
}

// The identity and device service: the composition root of the service side.
// Init builds the per-user context pair, the host task queue, the request
// layer, the device-secret cache, the worker pool "service_thread" and the
// RPC handler that serves the host's other library instances;
// InitUserPersistentAuth signs the device's one user in; Heartbeat is the
// only road back to the host (queued callbacks and outbound IPC frames).
//
// Every public call but WebServiceResponse first tests, under the state
// mutex, whether the service is initialised (and, for most, whether its user
// is authenticated) and returns at once otherwise. No public call lets an
// exception reach the host.
//
// Lock order: user-initialisation mutex, then state mutex. The state mutex
// and the peer mutex are never held together.
class JEXOBASE_EXPORT Service : public IService,
                                public sigchain_inbox::INotificationHandler,
                                public Contextified,
                                public LabelingLogger {
 public:
  // Whether this device is on the user's chain (see deviceIsProvisioned).
  enum deviceProvisionedState {
    NOT_PROVISIONED = 0,
    NO_SIGCHAIN = 1,
    MISMATCH = 2,
    PROVISIONED = 3,
  };
  // A user for whom an escrow device is to be posted, and the devices of that
  // link; consumers post only when `user` is set.
  struct EscrowAction {
    std::shared_ptr<const User> user;
    std::vector<JBDeviceID> device_ids;
  };
  // Makes the request layer (or returns null, so that the service makes its
  // own Curly); called once by init with the service's logger.
  using CurlyFactory = std::function<std::unique_ptr<Curly>(ILogger*)>;

  Service();
  // Runs Uninit when still initialised.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // The object's life, which its destroy function goes through.
  Lifecycle& lifecycle() { return lifecycle_; }

  // Lifecycle (host main thread).
  void WebServiceResponse(const std::string& response) override;
  void Uninit() override;
  void InitUserPersistentAuth(const UserID& user_id, const std::string& hardware_id,
                              const std::string& access_token, const std::string& keyserver_address,
                              const InitUserPersistentAuthOptions& options) override;
  bool InitUserPersistentAuthComplete(const UserID& user_id) override;
  using IService::IncomingIPCMessage;
  void Heartbeat() override;
  void Init(IJexoAppService* app, ISecretStore* secret_store) override;
  // Init with a request layer of the caller's choosing. Asked for behind an
  // Uninit that waits for the outermost public call, it waits too.
  void init(IJexoAppService* app, ISecretStore* secret_store, const CurlyFactory& curlyFactory);

  // E-mail and voicemail objects over the service's user; null when not
  // initialised or when one cannot be made.
  jxmail::IJxmail* CreateJxmail() override;
  std::shared_ptr<jxmail::IJxmail> CreateJxmailShared() override;
  voicemail::IVoicemail* CreateVoicemail() override;
  std::shared_ptr<voicemail::IVoicemail> CreateVoicemailShared() override;

  void UpdateAccessToken(const std::string& access_token) override;

  // Push channel.
  void OnJPNSConnect() override;
  void OnJPNSDisconnect() override;
  void OnJPNSPushData(const std::string& payload) override;

  // Asynchronous operations: each answers once through its callback, on a
  // later Heartbeat, or not at all when the user is not signed in.
  void DeviceIsProvisioned(const std::string& request_id) override;
  void GetIdentityAndDevices(const std::string& request_id) override;
  void EnsureDeviceIsProvisioned(const std::string& request_id) override;
  void ProvisionFirstDevice(const std::string& request_id) override;
  using IService::ReviewIdentityAndDevices;
  void ReviewIdentityAndDevices(const std::string& request_id,
                                const ReviewedIdentity& reviewed) override;
  void GetDevicesToReviewForBackupKey(const std::string& request_id,
                                      const std::string& backup_key) override;
  void RevokeDevice(const std::string& request_id,
                    const std::vector<JBDeviceID>& device_ids) override;
  void RevokeDevice(const std::string& request_id, const std::vector<JBDeviceID>& device_ids,
                    const std::uint64_t& acknowledged_seqno, bool acknowledged) override;
  void RenameDevice(const std::string& request_id, const std::string& name) override;
  void RotatePUK(const std::string& request_id) override;
  void RotateDeviceKey(const std::string& request_id) override;
  void GenerateBackupKey(const std::string& request_id) override;
  void SetLockdownMode(const std::string& request_id, bool enable) override;
  void ApproveFromBackupKey(const std::string& request_id, const std::string& backup_key,
                            const std::uint64_t& seqno, const std::vector<JBDeviceID>& device_ids,
                            bool acknowledged) override;
  void ApproveFromBackupKey(const std::string& request_id, const std::string& backup_key,
                            const std::uint64_t& seqno) override;

  // Operations this service does not offer: each answers its callback once
  // with code 1 and the interface's "not implemented" text.
  void GetProvisioningIdentityChanges(const std::string& request_id) override;
  using IService::ProvisioningReviewIdentityChanges;
  void ProvisioningReviewIdentityChanges(const std::string& request_id, const DeviceInfo& device,
                                         const ReviewedIdentity& reviewed) override;
  void GetIdentityChanges(const std::string& request_id) override;
  using IService::ReviewIdentityChanges;
  void ReviewIdentityChanges(const std::string& request_id,
                             const ReviewedIdentity& reviewed) override;
  void GroupCreate(const std::string& request_id, const GroupIdentifier& group) override;
  void GroupListMembersAndInfo(const std::string& request_id,
                               const GroupIdentifier& group) override;
  void GroupChangeMembers(const std::string& request_id, const GroupIdentifier& group,
                          const std::vector<GroupMemberWithCapabilities>& upserts,
                          const std::vector<GroupMember>& removals) override;
  void GroupApproveMembers(const std::string& request_id, const GroupIdentifier& group,
                           const std::vector<GroupMember>& members) override;
  void GroupChangeSettings(const std::string& request_id, const GroupIdentifier& group,
                           const GroupSettingsChangeRequest& change) override;
  void GroupSelfJoin(const std::string& request_id, const GroupIdentifier& group) override;
  ErrorOrResult<std::nullptr_t> AcknowledgeRestartedChain(const UserID& user,
                                                          const std::string& chain,
                                                          const std::string& stored_tail,
                                                          const std::string& root) override;

  // One frame from the host's peer instance `peer_id`.
  void IncomingIPCMessage(const std::uint64_t& peer_id, const std::string& bytes) override;
  // This device's id; empty unless the user is signed in.
  JBDeviceID GetJBDeviceID() const override;

  // The signature-chain inbox's notices.
  sigchain_inbox::HandlerType GetSigchainInboxHandlerType() const override;
  void OnSigchainIdentityOrDeviceChanged(const std::shared_ptr<Context>& context,
                                         std::uint64_t seqno) override;
  void OnSigchainInboxDeviceApproved(const std::shared_ptr<Context>& context, std::uint64_t seqno,
                                     bool backup_key) override;
  void OnSigchainInboxRequestEscrowConsent(const std::shared_ptr<Context>& context) override;

  // Accessors and hooks.
  bool isInited() const;
  bool isInitedAndAuthed() const;
  // A main-thread context of the service, carrying the device key when the
  // provider holds one.
  std::shared_ptr<Context> mainThreadCtx() const;
  // The context for work that the service's own change handlers start on
  // whichever thread changed the state: mainThreadCtx on the host's main
  // thread, else a worker clone of it (same device key), so that nothing
  // meant for the host runs off the host's thread.
  std::shared_ptr<Context> triggerCtx() const;
  GlobalContext* GetGCtx();
  DeviceKeyProvider* GetDeviceKeyProvider();
  // What the e-mail and voicemail objects of this life borrow; null unless
  // initialised.
  std::shared_ptr<LentServiceUser> LentUser();
  void SetClock(IClock* clock);
  // The steady clock that bounds Uninit's waits beside the host's clock
  // (SetClock's): whichever of the two spends the take-down's budget first
  // ends them, so that a host's clock standing still keeps none going. The
  // system's steady time unless set; null sets it back. Not owned.
  void SetSteadyClock(IClock* clock);
  // The logger Init uses instead of forwarding lines to the host. Throws
  // ClientException 1 "setLogger: too late to set logger" while one is held.
  void setLogger(std::unique_ptr<ILogger>&& logger);
  // A key-server client of the host's choosing; only after Init.
  void setRaradiverClient(std::unique_ptr<IRaradiverClient>&& client);

  // How long a peer's bundle stays after its peer's last sign of life (a frame
  // in, a request of its own queued or running), on the service's monotonic
  // clock (a civil time the host sets back or forward moves no bound): at this
  // bound the bundle goes, with its thread, the peer's proof and the shadows
  // only it used, once no call of the service's waits for its answer. The
  // service's own calls and frames to the peer renew nothing: a peer that has
  // gone answers none, and what the service tells its peers would otherwise
  // keep a gone peer's bundle for as long as it is told something new within
  // each bound. A later frame under its number makes a fresh, unproven bundle.
  static constexpr std::chrono::minutes kPeerIdleBound{10};
  // How many peers' bundles with nothing in hand the service keeps at once.
  // A frame under a fresh number past it first releases, of those that hold
  // no proof of the service's user, the one made last: a process that
  // starts again and again under fresh numbers holds no more threads and
  // open databases than this many peers beside the requests in hand, and
  // takes no place another peer already holds. A proven peer gives way only
  // past its idle bound; a fresh number that finds every such place proven
  // and inside its bound is refused (its frame is dropped, and logged).
  // Bundles in use count against no bound here: each request in hand ends
  // by its caller's deadline (see PeerPoolShare), and keeping bundles busy
  // frees no connected peer's place.
  static constexpr std::size_t kMaxPeerBundles = 16;

  // The peer's bundle, made and given the service's handlers on first use;
  // valid until the peer has been idle for kPeerIdleBound, or the service is
  // destroyed.
  IPC* ensureAndGetIPC(const std::shared_ptr<Context>& context, const std::uint64_t& peer_id);
  // How many peer bundles, shadows and proofs of peers running as its user
  // the service holds.
  std::size_t PeerBundleCount();
  // Whether a frame of the peer is being handled or a request of its is
  // queued or running; false for a peer without a bundle.
  bool PeerWorkInHand(std::uint64_t peer_id);
  std::size_t ShadowCount();
  std::size_t ProvenPeerCount();
  // What the service tells every peer: a new device key, the device's
  // logout and deprovisioning, a new access token.
  void broadcastDeviceKey();
  void broadcastOnLogoutAndDeprovision();
  void broadcastUpdateAccessToken(const std::shared_ptr<Context>& context,
                                  const std::string& access_token);

  // Provisioning routines, on a worker with a context carrying the device key.
  ErrorOrResult<deviceProvisionedState, ErrorDesc> deviceIsProvisioned(
      const std::shared_ptr<Context>& context) const;
  ErrorOrResult<EnsureDeviceIsProvisionedResult::Result, ErrorDesc> provisionCurrentDevice(
      const std::shared_ptr<Context>& context, bool provision_root);
  // Throws when the user has no inbox.
  void dismissSigchainInbox(const std::shared_ptr<Context>& context, std::uint64_t seqno);
  ErrorOrResult<EscrowAction, ErrorDesc> calculateEscrowAction(
      const std::shared_ptr<Context>& context, const std::shared_ptr<const User>& user,
      ReviewedIdentity& reviewed);
  // Returns when nothing needs acknowledging; otherwise tells the host the
  // loss (as User::ComputeAccessLossOnRevoke gives it) and throws
  // ClientException 20006.
  void checkAccessLoss(const std::shared_ptr<Context>& context, const std::string& request_id,
                       const std::optional<std::uint64_t>& loss, bool acknowledged,
                       const std::uint64_t& acknowledged_seqno, const std::uint64_t& current_seqno);

  // Runs `body` on the pool and answers the host with a Task made of the
  // request id and its result, on a later Heartbeat.
  template <typename R, typename TaskT>
  void runAsync(const std::string& request_id, const std::string& operation,
                const std::function<ErrorOrResult<R, ErrorDesc>(const std::shared_ptr<Context>&)>&
                    body) const;

 private:
  // IncomingIPCMessage's steps, on a host thread.
  // `waiting_in` is where renewSignOfLife counted the frame waiting.
  void handInFrame(std::uint64_t peer_id, const std::string& bytes, FrameWait waiting_in);
  // The peer's frame was handed in now, on whichever thread: a bundle of
  // its inside its idle bound counts it as its last sign of life, and as a
  // frame waiting until handInFrame carries it out. Where it was counted,
  // if anywhere.
  FrameWait renewSignOfLife(std::uint64_t peer_id);
  // A frame that comes while the service stops goes to its peer's bundle,
  // as long as Uninit's last send has not taken the bundles out: its
  // endpoint, once shut down, answers a request cancelled, and the answer
  // goes with that send. A peer with no bundle of this life is given one
  // that only refuses, with no thread, so that its request is answered
  // cancelled alike.
  void handInWhileStopping(std::uint64_t peer_id, const std::string& bytes);
  // Heartbeat's work.
  void beat();
  // Init's and Uninit's steps, which the lifecycle runs.
  void initNow(IJexoAppService* app, ISecretStore* secret_store, const CurlyFactory& curlyFactory);
  void uninit();
  // InitUserPersistentAuth's work, once no Uninit or Init waits before it.
  void signIn(const UserID& user_id, const std::string& hardware_id,
              const SignInCredentials& credentials, const InitUserPersistentAuthOptions& options);
  // What the lifecycle does for an Uninit that comes while another thread
  // takes the object down: nothing more of that take-down reaches the host.
  void cutHostOff();

  // init's steps under the state mutex; throws when an object cannot be
  // made.
  // Init's steps under state_mutex_; they call nothing of the host's. The
  // host's configuration was read before: its failure is thrown where the
  // cache directory is taken.
  void initLocked(IJexoAppService* app, ISecretStore* secret_store,
                  const CurlyFactory& curlyFactory, const std::string& cache_dir,
                  const std::exception_ptr& config_error);
  // The worker half of InitUserPersistentAuth.
  struct UserInitWork;
  void initUserOnWorker(const std::shared_ptr<Context>& context, const UserInitWork& work);
  // Records `work` as the sign-in in progress, under the state mutex, unless
  // the service is bound to another user or signing another one in: then
  // false and nothing changes.
  bool claimSignIn(const std::shared_ptr<const UserInitWork>& work);
  // Ends the record of `work` as the sign-in in progress, if it still is.
  void releaseSignIn(const UserInitWork& work);
  // Heartbeat's outbound drain: every peer's frames to the host, then its
  // timeouts; a peer idle for kPeerIdleBound goes.
  void drainPeers(const std::shared_ptr<Context>& context);
  // One frame of a peer's for the host, or the line of a failure.
  struct PeerStep;
  // Takes the frames the peer's bundle has to send into `steps`, or the
  // line of its failure: one peer's failure holds nothing of the others'.
  static void takeFramesToSend(std::uint64_t peer_id, IPC& ipc, std::vector<PeerStep>& steps);
  // Hands `steps` to the host in their order, with no lock held; what is
  // left goes once the host is cut off.
  void handToHost(const std::shared_ptr<Context>& context, std::vector<PeerStep>& steps);
  // Uninit's step once the pools have stopped: takes the bundles out of the
  // map, closing the intake, and hands the frames they hold (the answers of
  // the requests the stop ended or refused) to the host.
  void sendFramesInHand(const std::shared_ptr<Context>& context);
  // The peers taken out of the map, bundles and the handler's part of
  // each, to end once the lock is released.
  struct PeersGone;
  // Under peers_mutex_: the peer's entry, made on first use (or once the
  // one before is idle past kPeerIdleBound, which goes into `gone`), first
  // making room under kMaxPeerBundles into `gone`.
  PeerEntry& ensurePeerLocked(const std::shared_ptr<Context>& context, std::uint64_t peer_id,
                              PeersGone& gone);
  // Heartbeat's re-key: a signed-in service that a failed re-key left
  // without its device key (after a peer's clear, the key server failing)
  // is re-keyed on the pool, in the sign-in's turn, one attempt at a time
  // and at most one per kRekeyInterval, until the server answers again. An
  // attempt still in hand kRekeyInterval after it started is cancelled, so
  // that an answer that never comes gives back the turn and the next beat
  // tries again.
  void rekeyIfKeyless(const std::shared_ptr<Context>& context);
  static constexpr std::chrono::minutes kRekeyInterval{1};
  // Under peers_mutex_: at kMaxPeerBundles idle bundles, takes out into
  // `gone` the one that gives way to a fresh peer; throws InternalError 1
  // when none may.
  void makeRoomLocked(PeersGone& gone);
  // Whether the peer has been idle for kPeerIdleBound at `now`.
  static bool idlePastTheBound(const PeerEntry& peer, std::int64_t now);
  // Under peers_mutex_: whether the peer's own work is in hand (a frame of
  // its being handled, a request of its queued or running), so that its
  // idle time starts again now.
  bool peerWorkInHandLocked(std::uint64_t peer_id, PeerEntry& peer);
  // Under peers_mutex_: whether the bundle is in use, by its peer's work or
  // by a call of the service's waiting for the peer's answer; a bundle in
  // use does not go.
  bool busyLocked(std::uint64_t peer_id, PeerEntry& peer);
  // Under peers_mutex_: takes the peer out of the map, with the handler's
  // part of it, in one step: a frame under its number from now on starts a
  // new life. The entry after it.
  PeerEntries::iterator takeOutLocked(PeerEntries::iterator peer, PeersGone& gone);
  // Ends what was taken out, the bundles with their threads; no lock held.
  void releasePeers(const std::shared_ptr<Context>& ctx, PeersGone& gone);
  // Destroys the peer bundles, then handler_, which their services call;
  // only while no worker runs (not initialised, or being destroyed).
  void releasePeersAndHandler();
  // Uninit's step that stops every peer's thread, with no lock held.
  void shutDownPeers(const std::shared_ptr<Context>& ctx);
  // Uninit's step after the loan's revocation: the context and provider of
  // this life no longer call the service when they change. A mail object
  // whose call outlasted the revocation's wait still uses them, and may
  // set them off after the service is freed.
  void forgetChangeHandlers(const std::shared_ptr<Context>& ctx);
  // Stops and drops both pools, the peers' first; a pool that was never
  // made is skipped.
  void stopPools();

  // What the service, its contexts and its pool log through. Drops lines
  // while no logger is installed. Shared, as the rest that the e-mail and
  // voicemail objects are lent below, with their loan: one of them still
  // under way when the service has gone on uses it until it is done.
  const std::shared_ptr<ForwardingLogger> log_ = std::make_shared<ForwardingLogger>();
  // What one life's context, pools and request layer log through: log_
  // until its Uninit ends, then nothing, so that what is left of a life (a
  // mail object's call that outlasted the Uninit) never writes to the next.
  std::shared_ptr<ForwardingLogger> life_log_;

  // The service's own work: its sign-in, broadcasts and device changes.
  std::shared_ptr<WorkerThreadPool> pool_;
  // The peers' requests, served by handler_.
  std::shared_ptr<WorkerThreadPool> peer_pool_;
  std::shared_ptr<GlobalContextWithDeviceKey> gctx_;
  // Made by each Init, revoked by its Uninit.
  std::shared_ptr<LentServiceUser> lent_user_;
  IJexoAppService* app_ = nullptr;
  // The request layer of the current life; Uninit closes it before
  // anything is joined.
  HostAnswerPort answers_;

  std::mutex peers_mutex_;
  PeerEntries peers_;
  // How many bundles were made so far: each one's PeerEntry::made.
  std::uint64_t bundles_made_ = 0;
  // From the end of Init until Uninit's last send takes this life's
  // bundles out: while the service stops, a frame of a peer with no bundle
  // then gets a refusing one. Guarded by peers_mutex_.
  bool stopping_intake_open_ = false;

  // The take-down budgets' clocks: SetClock's (once there is a life), and
  // SetSteadyClock's.
  TakeDownClocks budget_clocks_;
  // Down, starting, up or stopping, whichever thread calls; the service
  // counts as initialised only while up. Its const calls hold it too.
  mutable Lifecycle lifecycle_;
  mutable std::mutex state_mutex_;
  // Whether the objects Init makes are there; guarded by state_mutex_.
  bool inited_ = false;
  // The thread that called Init: the host's main thread.
  std::thread::id main_thread_;

  // The logger installed in log_; set by setLogger or made by Init.
  std::shared_ptr<ILogger> logger_;
  std::unique_ptr<ServiceHandler> handler_;
  // Shared with the logger made over it, which a line from another thread
  // may still be using when the next Init replaces the manager.
  std::shared_ptr<Manager> manager_;
  std::unique_ptr<background_task::BackgroundTaskManager> background_tasks_;
  std::shared_ptr<LocalDeviceSecretStorageCache> device_secret_cache_;
  // The sign-in whose worker half has not answered yet; it expires when the
  // pool drops the work unanswered. Guarded by state_mutex_.
  std::weak_ptr<const UserInitWork> user_init_running_;
  HeartbeatLogger heartbeat_logger_;
  // Sign-ins set up their device keys one at a time, on the pool.
  WorkerOnlyMutex user_init_mutex_;
  // Whether a re-key of rekeyIfKeyless is queued or running, when on the
  // monotonic clock the last one started, and the worker context it runs
  // with once it runs; guarded by state_mutex_.
  bool rekey_in_hand_ = false;
  std::optional<std::int64_t> last_rekey_;
  std::shared_ptr<Context> rekey_running_;
};

}  // namespace jexobase
