/*
 * Carries frames both ways between the service and its simulated peers, one turn at a time.
 * Inward, a turn drains each peer's endpoint into IncomingIPCMessage. Outward, the app's sink
 * calls send, which records the frame and queues it in outbound_, or in held_ for a peer being
 * held, and a later part of Heartbeat delivers the queue. mutex_ guards the maps and queues and is
 * released before a call goes into the service or a peer's endpoint. The waiting methods differ in
 * the turn they repeat and the clocks they move.
 */
#include "support/service_peer_pipe.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ipc/ipc.h"
#include "service/service.h"
#include "support/before_host_call.h"
#include "support/heartbeat_pump.h"
#include "support/service_test_host.h"
#include "zududur/cpp/wipers.h"

namespace jexobase::testing {

namespace {

using jexobox::util::WipeString;

// The peer's side of a broadcast: taken, and answered with nothing.
template <RpcType Type, typename Request, typename Response>
void answerBroadcast(IpcPipe& pipe) {
  pipe.Serve<Type, Request, Response>(
      IpcPipe::kA, [](const std::shared_ptr<Context>&, const Request&) { return Response(); });
}

}  // namespace

ServicePeerPipe::ServicePeerPipe(ServiceTestHost& host)
    : service_(host.service()), app_(host.app()), host_(host) {
  app_.SetIPCSink(
      [this](std::uint64_t peer_id, const std::string& bytes) { send(peer_id, bytes); });
}

// The sink captures this, so it is taken back before the queues are wiped. peers_ is destroyed
// after the body, once the lock is released, and within a Peer the instance goes before the pipe
// it uses because it is declared after it.
ServicePeerPipe::~ServicePeerPipe() {
  app_.SetIPCSink({});
  const std::lock_guard<std::mutex> lock(mutex_);
  for (auto& frame : outbound_) WipeString(&frame.second);
  for (auto* frames_by_peer : {&held_, &sent_}) {
    for (auto& frames : *frames_by_peer) {
      for (std::string& bytes : frames.second) WipeString(&bytes);
    }
  }
}

PeerInstance& ServicePeerPipe::AddPeer(std::uint64_t peer_id, const std::string& uid,
                                       const std::string& hardware_id) {
  Peer peer;
  peer.pipe = std::make_unique<IpcPipe>();
  answerBroadcast<RpcType::UpdateDeviceKey, client::UpdateDeviceKeyRPCRequest,
                  client::UpdateDeviceKeyRPCResponse>(*peer.pipe);
  answerBroadcast<RpcType::OnLogoutAndDeprovision, client::OnLogoutAndDeprovisionRPCRequest,
                  client::OnLogoutAndDeprovisionRPCResponse>(*peer.pipe);
  answerBroadcast<RpcType::UpdateAccessToken, client::UpdateAccessTokenRPCRequest,
                  client::UpdateAccessTokenRPCResponse>(*peer.pipe);
  peer.instance =
      std::make_unique<PeerInstance>(uid, hardware_id, *peer.pipe, [this] { Heartbeat(); });
  // Taken before the move below: moving the unique_ptr leaves the instance where it is, so the
  // reference stays good until RemovePeer.
  PeerInstance& instance = *peer.instance;
  const std::lock_guard<std::mutex> lock(mutex_);
  // The number must not be in use. emplace keeps an existing entry, and the new instance would
  // then be destroyed on return with the caller holding a reference to it.
  peers_.emplace(peer_id, std::move(peer));
  return instance;
}

PeerInstance& ServicePeerPipe::peer(std::uint64_t peer_id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return *peers_.at(peer_id).instance;
}

// The entry is moved out under the lock and destroyed after it, because the instance holds a
// callback to Heartbeat, which takes mutex_ itself. An unknown number is ignored. sent_ is left
// alone, so RequestsTo and FramesTo still report what went to the number before.
void ServicePeerPipe::RemovePeer(std::uint64_t peer_id) {
  Peer gone;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = peers_.find(peer_id);
    if (found == peers_.end()) return;
    gone = std::move(found->second);
    peers_.erase(found);
    // A frame left in the queue would make the next Heartbeat look up a number that is gone, and
    // the lookup in bundle throws for one it does not know.
    for (auto it = outbound_.begin(); it != outbound_.end();) {
      if (it->first != peer_id) {
        ++it;
        continue;
      }
      WipeString(&it->second);
      it = outbound_.erase(it);
    }
  }
  // The instance first: it uses the pipe.
  gone.instance.reset();
}

// Throws std::out_of_range for an unknown peer. The lock ends with the return, so the reference
// may be used just as long as nobody removes the peer.
IPC& ServicePeerPipe::bundle(std::uint64_t peer_id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return peers_.at(peer_id).pipe->a();
}

std::vector<std::uint64_t> ServicePeerPipe::peerIDs() const {
  std::vector<std::uint64_t> peer_ids;
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& peer : peers_) peer_ids.push_back(peer.first);
  return peer_ids;
}

// Frames go in on a thread each, all on one library thread, or on the calling thread; the first
// wins when both flags are set. With two frames waiting from one peer and one from another, the
// first way builds three tasks before any of them starts.
void ServicePeerPipe::carryPeerFramesIn() {
  if (frames_on_threads_of_their_own_) {
    std::vector<std::function<void()>> hand_ins;
    for (std::uint64_t peer_id : peerIDs()) {
      while (std::optional<std::string> bytes = bundle(peer_id).Endpoint().PopMessageToSend()) {
        // std::function needs a copyable callable, so the frame is shared with the task instead of
        // moved into it, and handIn still wipes the one buffer they share.
        auto frame = std::make_shared<std::string>(std::move(*bytes));
        WipeString(&*bytes);
        hand_ins.emplace_back([this, peer_id, frame] { handIn(peer_id, *frame); });
      }
    }
    OnLibraryThreadsAtOnce(hand_ins);
    return;
  }
  const auto hand_in = [this] {
    for (std::uint64_t peer_id : peerIDs()) {
      while (std::optional<std::string> bytes = bundle(peer_id).Endpoint().PopMessageToSend()) {
        handIn(peer_id, *bytes);
      }
    }
  };
  if (frames_on_a_library_thread_) {
    OnALibraryThread(hand_in);
  } else {
    hand_in();
  }
}

// Runs without mutex_, as a send made by the service from inside IncomingIPCMessage would take it.
// The count rises after that call returns, so a test waiting on FramesFrom knows the service has
// already been handed the frame.
void ServicePeerPipe::handIn(std::uint64_t peer_id, std::string& bytes) {
  service_.IncomingIPCMessage(peer_id, bytes);
  WipeString(&bytes);
  countFrameFrom(peer_id);
}

void ServicePeerPipe::countFrameFrom(std::uint64_t peer_id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = peers_.find(peer_id);
  if (found != peers_.end()) ++found->second.frames_in;
}

std::size_t ServicePeerPipe::FramesFrom(std::uint64_t peer_id) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = peers_.find(peer_id);
  return found == peers_.end() ? 0 : found->second.frames_in;
}

void ServicePeerPipe::CarryInWithoutBeat() {
  carryPeerFramesIn();
  host_.web().DeliverPending();
}

bool ServicePeerPipe::CarryInUntil(const std::function<bool()>& done) {
  return HeartbeatPump([this] { CarryInWithoutBeat(); }).PumpUntil(done);
}

bool ServicePeerPipe::HandInOnlyUntil(const std::function<bool()>& done) {
  return HeartbeatPump([this] { carryPeerFramesIn(); }).PumpUntil(done);
}

void ServicePeerPipe::Heartbeat() {
  // The peers are listed once for the turn: one added while it runs gets its first timeout check
  // in the next turn, and one removed while it runs would make the lookup at the end throw.
  const std::vector<std::uint64_t> peer_ids = peerIDs();
  carryPeerFramesIn();
  host_.Step();
  std::vector<std::pair<std::uint64_t, std::string>> outbound;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The queue is swapped out so that delivery runs unlocked. A frame the service sends meanwhile
    // lands in the emptied outbound_ and waits for the next Heartbeat.
    outbound.swap(outbound_);
  }
  for (auto& [peer_id, bytes] : outbound) {
    bundle(peer_id).Endpoint().InboundMessage(std::move(bytes));
    // A short string is copied by the move, not handed over.
    WipeString(&bytes);
  }
  // Timeouts come after delivery, so an answer carried in this turn reaches its call before the
  // call can be judged late.
  for (std::uint64_t peer_id : peer_ids) bundle(peer_id).Client().CheckForTimeouts();
}

bool ServicePeerPipe::PumpUntil(const std::function<bool()>& done) {
  return HeartbeatPump([this] { Heartbeat(); }).PumpUntil(done);
}

bool ServicePeerPipe::PumpUntilSettled(const std::function<bool()>& done) {
  return HeartbeatPump([this] { Heartbeat(); }).PumpUntilSettled(done, hostClocks());
}

bool ServicePeerPipe::IdlePastTheBound(std::size_t bundles) {
  return HeartbeatPump([this] {
           host_.clock().Advance(Service::kPeerIdleBound);
           Heartbeat();
         })
      .PumpUntil([&] { return host_.impl().PeerBundleCount() <= bundles; });
}

bool ServicePeerPipe::PumpWithTimeUntil(const std::function<bool()>& done,
                                        const std::function<void()>& before_each) {
  return HeartbeatPump([&] {
           before_each();
           Heartbeat();
         })
      .PumpWithClocksUntil(done, hostClocks());
}

std::vector<ManualClock*> ServicePeerPipe::hostClocks() {
  std::vector<ManualClock*> clocks = PeerClocks();
  clocks.push_back(&host_.clock());
  return clocks;
}

std::vector<ManualClock*> ServicePeerPipe::PeerClocks() {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ManualClock*> clocks;
  for (auto& [peer_id, peer] : peers_) clocks.push_back(&peer.pipe->clock());
  return clocks;
}

void ServicePeerPipe::FailSendsTo(std::uint64_t peer_id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  failing_.insert(peer_id);
}

void ServicePeerPipe::Hold(std::uint64_t peer_id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  holding_.insert(peer_id);
}

void ServicePeerPipe::ReleaseHeld(std::uint64_t peer_id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  holding_.erase(peer_id);
  // The kept frames join the queue in the order they were sent. The hold ends under the same lock,
  // so a frame sent from another thread at this moment queues behind them and cannot overtake.
  for (std::string& bytes : held_[peer_id]) outbound_.emplace_back(peer_id, std::move(bytes));
  held_.erase(peer_id);
}

// The order of the checks decides what tests see. A failing peer throws before the frame is
// recorded, so it is absent from sent_, even if the peer is also held. A frame to a number without
// a peer is recorded but not queued, as Heartbeat could not deliver it.
void ServicePeerPipe::send(std::uint64_t peer_id, const std::string& bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (failing_.count(peer_id) != 0) {
    throw std::runtime_error("the host lost its pipe to peer " + std::to_string(peer_id));
  }
  sent_[peer_id].push_back(bytes);
  if (peers_.count(peer_id) == 0) return;
  if (holding_.count(peer_id) != 0) {
    held_[peer_id].push_back(bytes);
  } else {
    outbound_.emplace_back(peer_id, bytes);
  }
}

// A frame with response_to set answers a peer's request, and one without it is a request of the
// service's own. After two broadcasts and one answer, FramesTo gives 3 and this returns one frame.
std::vector<client::RPCFrame> ServicePeerPipe::AnswersTo(std::uint64_t peer_id) const {
  std::vector<client::RPCFrame> answers = framesTo(peer_id);
  answers.erase(std::remove_if(answers.begin(), answers.end(),
                               [](const client::RPCFrame& frame) {
                                 return !frame.header().has_response_to();
                               }),
                answers.end());
  return answers;
}

std::vector<client::RPCFrame> ServicePeerPipe::framesTo(std::uint64_t peer_id) const {
  std::vector<client::RPCFrame> frames;
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = sent_.find(peer_id);
  if (found == sent_.end()) return frames;
  for (const std::string& bytes : found->second) frames.emplace_back().ParseFromString(bytes);
  return frames;
}

}  // namespace jexobase::testing
