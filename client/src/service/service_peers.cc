#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/rpc_requests.pb.h"
#include "core/context.h"
#include "core/entry_call.h"
#include "core/exception_to_error_desc.h"
#include "core/internal_error.h"
#include "core/log_level.h"
#include "core/proto_bytes.h"
#include "core/run_with_catch.h"
#include "core/trace_logger.h"
#include "devicekeys/global_context_with_device_key.h"
#include "devicekeys/i_device_key_poster.h"
#include "ipc/ipc.h"
#include "ipc/rpc_secrets.h"
#include "ipc/rpc_type.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "runtime/secret_store_tasks.h"
#include "runtime/worker_thread_pool.h"
#include "service/peers_gone.h"
#include "service/service.h"
#include "service/service_handler.h"
#include "service/service_tasks.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

namespace {

// Which of the known peers a broadcast is for.
using Audience = std::function<bool(std::uint64_t peer_id)>;

constexpr std::chrono::seconds kBroadcastTimeout(10);

// Queues `request` as RpcType Type to every peer of `audience` and forgets
// the calls: the answer, an error answer or the time-out resolves a value
// nobody reads. A call that throws is logged for its peer and the others
// still go out.
template <RpcType Type, typename Response, typename Request>
void callPeers(const std::shared_ptr<Context>& ctx, std::mutex& peers_mutex, PeerEntries& peers,
               const Audience& audience, const Request& request, const LabelingLogger& logger,
               const std::string& peer_failure_text) {
  const std::lock_guard<std::mutex> lock(peers_mutex);
  for (auto& peer : peers) {
    if (!audience(peer.first)) continue;
    try {
      (void)peer.second.ipc->Client().Call<Type, Request, Response>(ctx, request,
                                                                    kBroadcastTimeout);
    } catch (const std::exception& e) {
      logger.Log(ctx, nullptr, "operator()", __LINE__,
                 peer_failure_text + std::to_string(peer.first) + "] failed: " + e.what(),
                 LogLevel_Error);
    }
  }
}

// The frame every broadcast runs in: `prepare` builds the request and
// queues its sending on the pool; what it throws is logged, and no peer is
// told.
template <typename Prepare>
void runBroadcast(const LabelingLogger& logger, const std::shared_ptr<Context>& ctx,
                  const std::string& name, const std::string& failure_text,
                  const Prepare& prepare) {
  const TraceLogger trace(ctx, "", &logger, name, __LINE__);
  const ErrorOrResult<std::nullptr_t, ErrorDesc> result = runWithCatch<std::nullptr_t>(name, [&] {
    prepare();
    return nullptr;
  });
  if (!result.is_result()) {
    logger.Log(ctx, nullptr, name, __LINE__, failure_text + result.get_error().get_error_msg(),
               LogLevel_Error);
  }
}

// The request's one copy, shared by the copies the pool makes of the work
// item and wiped when the last of them goes, sent or not.
template <typename Request>
std::shared_ptr<WipedMessage<Request>> wipedRequest() {
  return std::make_shared<WipedMessage<Request>>(Request());
}

void logPeerGoneError(const LabelingLogger& log, const std::shared_ptr<Context>& ctx,
                      std::uint64_t peer_id) {
  log.Log(ctx, nullptr, "Heartbeat", __LINE__,
          "Service: release of meeting instance ID " + std::to_string(peer_id) +
              " error: " + GetExceptionMessage(std::current_exception()),
          LogLevel_Error);
}

// The peers proven to run as the service's current user: the only ones
// that may hold its device key and access token.
Audience serviceUserPeers(ServiceHandler* handler) {
  return [handler](std::uint64_t peer_id) { return handler->ServesServiceUser(peer_id); };
}

// A frame counted waiting in its peer's bundle (renewSignOfLife), for as
// long as this lives, under the peers' lock: it waits no more as this goes.
// A bundle made since is not the one it waited in, nor is one that let its
// waiting frames go since.
class FrameWaiting {
 public:
  FrameWaiting(PeerEntries& peers, std::uint64_t peer_id, FrameWait waiting_in)
      : peers_(peers), peer_id_(peer_id), waiting_in_(waiting_in) {}
  ~FrameWaiting() {
    if (waiting_in_.bundle == 0) return;
    const auto found = peers_.find(peer_id_);
    if (found != peers_.end() && found->second.made == waiting_in_.bundle &&
        found->second.wait_round == waiting_in_.round) {
      --found->second.frames_waiting;
    }
  }
  FrameWaiting(const FrameWaiting&) = delete;
  FrameWaiting& operator=(const FrameWaiting&) = delete;

 private:
  PeerEntries& peers_;
  const std::uint64_t peer_id_;
  const FrameWait waiting_in_;
};

}  // namespace

void Service::IncomingIPCMessage(const std::uint64_t& peer_id, const std::string& bytes) {
  const PublicCall call;
  // A peer's first frame registers the calls it may make, and a frame may
  // let idle peers' users go: only on the host's own thread. Held until
  // then, the frame is wiped once handled.
  const std::shared_ptr<std::string> frame(new std::string(bytes), [](std::string* held) {
    jexobox::util::WipeString(held);
    delete held;
  });
  // The frame is a sign of life as the host hands it in, though a frame
  // handed in on one of the library's threads is carried out later: a
  // Heartbeat in between does not take the peer for idle.
  const FrameWait waiting_in = renewSignOfLife(peer_id);
  lifecycle_.OnAHostThread(this, [this, peer_id, frame, waiting_in] {
    handInFrame(peer_id, *frame, waiting_in);
    return true;
  });
}

FrameWait Service::renewSignOfLife(std::uint64_t peer_id) {
  const std::lock_guard<std::mutex> lock(peers_mutex_);
  const auto found = peers_.find(peer_id);
  if (found == peers_.end()) return {};
  std::int64_t now = 0;
  try {
    now = GetClock()->MonotonicTime();
  } catch (...) {
    // A host clock that cannot be read renews nothing, and is no failure of
    // the host's hand-in: the frame's handling meets it too, and tells it.
    return {};
  }
  PeerEntry& peer = found->second;
  if (idlePastTheBound(peer, now)) {
    // A bundle already past its bound is gone for this frame too, and so
    // for the frames still waiting in it, handed in a whole bound before
    // this one: the number may be another process's by now, and they keep
    // the bundle, its proof and their answers for it no more.
    peer.frames_waiting = 0;
    ++peer.wait_round;
    return {};
  }
  peer.last_active = now;
  ++peer.frames_waiting;
  return {peer.made, peer.wait_round};
}

void Service::handInFrame(std::uint64_t peer_id, const std::string& bytes, FrameWait waiting_in) {
  const EntryCall call(lifecycle_);
  if (!isInited()) {
    {
      const std::lock_guard<std::mutex> lock(peers_mutex_);
      const FrameWaiting waited(peers_, peer_id, waiting_in);
    }
    handInWhileStopping(peer_id, bytes);
    return;
  }
  const std::shared_ptr<Context> ctx = mainThreadCtx();
  try {
    PeersGone gone;
    {
      // Under the lock, so that no reap takes the bundle meanwhile. The
      // frame waits until it is in the endpoint: the bundle it waited in is
      // busy with it throughout, so that whichever call of the host carries
      // it out, however long after, it finds that bundle, not one past its
      // bound.
      const std::lock_guard<std::mutex> lock(peers_mutex_);
      const FrameWaiting waited(peers_, peer_id, waiting_in);
      if (!handler_) throw InternalError(1, "handler_ is nullptr", EXT_CODE_NONE);
      PeerEntry& peer = ensurePeerLocked(ctx, peer_id, gone);
      peer.last_active = GetClock()->MonotonicTime();
      peer.ipc->Endpoint().InboundMessage(std::string(bytes));
    }
    releasePeers(ctx, gone);
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("Service: error handling IncomingIPCMessage: ") + e.what(), LogLevel_Error);
  }
}

void Service::handInWhileStopping(std::uint64_t peer_id, const std::string& bytes) {
  // Only a life that is ending takes a frame in this way: one still
  // starting would keep the refusing bundle once up.
  const bool ending = lifecycle_.Stopping();
  const std::lock_guard<std::mutex> lock(peers_mutex_);
  auto found = peers_.find(peer_id);
  if (found == peers_.end()) {
    if (!stopping_intake_open_ || !ending) return;
    // The life ends before such a bundle could serve: it starts no thread,
    // and its endpoint answers every request cancelled on this thread. It
    // registers no calls: nothing is ever run on it.
    auto ipc = std::make_unique<IPC>("Service", *GetClock(), log_.get(),
                                     MessageEndpoint::Intake::kRefusing);
    const std::int64_t now = GetClock()->MonotonicTime();
    found = peers_.emplace(peer_id, PeerEntry{std::move(ipc), ++bundles_made_, now}).first;
  }
  found->second.ipc->Endpoint().InboundMessage(std::string(bytes));
}

IPC* Service::ensureAndGetIPC(const std::shared_ptr<Context>& context,
                              const std::uint64_t& peer_id) {
  PeersGone gone;
  IPC* ipc = nullptr;
  {
    const std::lock_guard<std::mutex> lock(peers_mutex_);
    ipc = ensurePeerLocked(context, peer_id, gone).ipc.get();
  }
  releasePeers(context, gone);
  return ipc;
}

PeerEntry& Service::ensurePeerLocked(const std::shared_ptr<Context>& context, std::uint64_t peer_id,
                                     PeersGone& gone) {
  const auto found = peers_.find(peer_id);
  if (found != peers_.end()) {
    // Past its idle bound a bundle is gone, whether or not a Heartbeat took
    // it out yet: a frame under its number starts a new, unproven life.
    if (busyLocked(peer_id, found->second) ||
        !idlePastTheBound(found->second, GetClock()->MonotonicTime())) {
      return found->second;
    }
    (void)takeOutLocked(found, gone);
  }
  makeRoomLocked(gone);
  // The clock the host set with SetClock, else the system clock; it times
  // out the service's calls to this peer.
  auto ipc = std::make_unique<IPC>("Service", *GetClock(), log_.get());
  handler_->RegisterServiceRPCs(context, ipc->Service(), peer_id);
  const std::int64_t now = GetClock()->MonotonicTime();
  return peers_.emplace(peer_id, PeerEntry{std::move(ipc), ++bundles_made_, now}).first->second;
}

void Service::makeRoomLocked(PeersGone& gone) {
  // Only bundles with nothing in hand count against the bound, and only
  // they give way. A bundle in use neither gives way (a request answers
  // through its bundle) nor makes room at an idle one's cost: fresh numbers
  // beside bundles some peer keeps busy take no connected peer's place, and
  // the map holds at most the bound of idle bundles beside those in use.
  std::vector<PeerEntries::iterator> idle;
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (!busyLocked(it->first, it->second)) idle.push_back(it);
  }
  if (idle.size() < kMaxPeerBundles) return;
  // Of the bundles that hold no proof, the one made last gives way, so that
  // a run of fresh numbers takes back only the places it took itself. A
  // proven peer keeps its place for its idle bound, however quiet: only
  // past it does the one idle longest give way, and a fresh number that
  // finds every place proven and inside its bound is refused.
  const std::int64_t now = GetClock()->MonotonicTime();
  auto unproven = peers_.end();
  auto expired = peers_.end();
  for (const auto it : idle) {
    if (!handler_ || !handler_->ServesServiceUser(it->first)) {
      if (unproven == peers_.end() || it->second.made > unproven->second.made) unproven = it;
    } else if (idlePastTheBound(it->second, now) &&
               (expired == peers_.end() || it->second.last_active < expired->second.last_active)) {
      expired = it;
    }
  }
  const auto gives_way = unproven != peers_.end() ? unproven : expired;
  if (gives_way == peers_.end()) {
    throw InternalError(
        1, "no room for another peer: every idle peer is proven and inside its idle bound",
        EXT_CODE_NONE);
  }
  (void)takeOutLocked(gives_way, gone);
}

bool Service::idlePastTheBound(const PeerEntry& peer, std::int64_t now) {
  return now - peer.last_active >= std::chrono::nanoseconds(kPeerIdleBound).count();
}

bool Service::peerWorkInHandLocked(std::uint64_t peer_id, PeerEntry& peer) {
  // The handler's requests answer through the bundle: it stays while one
  // waits for the host's thread, is queued or is running.
  return peer.frames_waiting > 0 || !peer.ipc->FramesHandled() ||
         (handler_ && !handler_->PeerIdle(peer_id));
}

bool Service::busyLocked(std::uint64_t peer_id, PeerEntry& peer) {
  return peerWorkInHandLocked(peer_id, peer) || peer.ipc->Client().HasPendingCalls();
}

PeerEntries::iterator Service::takeOutLocked(PeerEntries::iterator peer, PeersGone& gone) {
  if (handler_) gone.remains.push_back(handler_->ForgetPeer(peer->first));
  const auto next = std::next(peer);
  gone.bundles.insert(peers_.extract(peer));
  return next;
}

void Service::releasePeers(const std::shared_ptr<Context>& ctx, PeersGone& gone) {
  for (auto& [peer_id, peer] : gone.bundles) {
    Log(ctx, nullptr, "Heartbeat", __LINE__,
        "Service: meeting instance ID " + std::to_string(peer_id) + " idle, released",
        LogLevel_Debug);
    try {
      peer.ipc->Shutdown();
    } catch (...) {
      logPeerGoneError(*this, ctx, peer_id);
    }
    peer.ipc.reset();
  }
  for (ServiceHandler::PeerRemains& left : gone.remains) handler_->ShutDown(ctx, std::move(left));
}

std::size_t Service::PeerBundleCount() {
  const std::lock_guard<std::mutex> lock(peers_mutex_);
  return peers_.size();
}

bool Service::PeerWorkInHand(std::uint64_t peer_id) {
  const std::lock_guard<std::mutex> lock(peers_mutex_);
  const auto found = peers_.find(peer_id);
  return found != peers_.end() && peerWorkInHandLocked(peer_id, found->second);
}

std::size_t Service::ShadowCount() {
  // Only while initialised: the handler goes with Uninit.
  if (!isInited()) return 0;
  return handler_ ? handler_->ShadowCount() : 0;
}

std::size_t Service::ProvenPeerCount() {
  if (!isInited()) return 0;
  return handler_ ? handler_->ProvenPeerCount() : 0;
}

void Service::broadcastDeviceKey() {
  if (!isInited()) return;
  const std::shared_ptr<Context> ctx = triggerCtx();
  runBroadcast(*this, ctx, __func__, "Service: BroadcastDeviceKey failed: ", [&] {
    auto request = wipedRequest<client::UpdateDeviceKeyRPCRequest>();
    request->message.set_uid(GCtx()->GetUID());
    std::vector<std::uint8_t> key = ctx->GetDeviceKey().Serialize();
    const jexobox::util::BytesWiper wipe_key{&key};
    request->message.set_device_key(bytesToProtoBytes(key));
    (void)pool_->PushTask(ctx, [this, request, audience = serviceUserPeers(handler_.get())](
                                   const std::shared_ptr<Context>& worker_ctx) {
      callPeers<RpcType::UpdateDeviceKey, client::UpdateDeviceKeyRPCResponse>(
          worker_ctx, peers_mutex_, peers_, audience, request->message, *this,
          "Service: BroadcastDeviceKey to [");
    });
  });
}

void Service::broadcastOnLogoutAndDeprovision() {
  if (!isInited()) return;
  const std::shared_ptr<Context> ctx = triggerCtx();
  runBroadcast(*this, ctx, __func__, "Service: broadcastOnLogoutAndDeprovision failed: ", [&] {
    GlobalContext* gctx = GCtx();
    // The local key is forgotten before any peer hears of the logout.
    std::shared_ptr<AwaitedDeletions> deletions = std::make_shared<AwaitedDeletions>();
    if (const std::shared_ptr<IDeviceKeyPoster> poster = gctx->FindDeviceKeyPoster()) {
      deletions = poster->ClearDeviceKeyLocal(ctx, *gctx_->GetDeviceKeyProvider());
    }
    client::OnLogoutAndDeprovisionRPCRequest request;
    request.set_uid(gctx->GetUID());
    (void)pool_->PushTask(
        ctx, [this, gctx, request, deletions](const std::shared_ptr<Context>& worker_ctx) {
          callPeers<RpcType::OnLogoutAndDeprovision, client::OnLogoutAndDeprovisionRPCResponse>(
              worker_ctx, peers_mutex_, peers_, [](std::uint64_t) { return true; }, request, *this,
              "Service: OnLogoutAndDeprovision to [");
          // The host hears of it whatever became of the peers' calls, and also
          // when there is no peer; but only behind the key's deletions, and as a
          // failure when one of them did not run.
          if (std::unique_ptr<Task> notice =
                  deletions->Behind(std::make_unique<OnLogoutAndDeprovisionTask>(
                      gctx->GetUID(), gctx->GetHardwareID(), deletions))) {
            gctx->GetManager()->PushOrRunTask(worker_ctx, std::move(notice));
          }
        });
  });
}

void Service::broadcastUpdateAccessToken(const std::shared_ptr<Context>& context,
                                         const std::string& access_token) {
  runBroadcast(*this, context, __func__, "Service: broadcastUpdateAccessToken failed: ", [&] {
    auto request = wipedRequest<client::UpdateAccessTokenRPCRequest>();
    request->message.set_uid(GCtx()->GetUID());
    request->message.set_access_token(access_token);
    (void)pool_->PushTask(context, [this, request, audience = serviceUserPeers(handler_.get())](
                                       const std::shared_ptr<Context>& worker_ctx) {
      callPeers<RpcType::UpdateAccessToken, client::UpdateAccessTokenRPCResponse>(
          worker_ctx, peers_mutex_, peers_, audience, request->message, *this,
          "Service: UpdateAccessToken to [");
    });
  });
}

}  // namespace jexobase
