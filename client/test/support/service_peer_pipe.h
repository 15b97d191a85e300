#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/i_service.h"
#include "client/rpc.pb.h"
#include "client/rpc_requests.pb.h"
#include "ipc/rpc_type.h"
#include "support/ipc_pipe.h"
#include "support/manual_clock.h"
#include "support/peer_instance.h"
#include "support/recording_jexo_app_service.h"

namespace jexobase::testing {

class ServiceTestHost;

// The host's pipe between the identity service and the peer instances of
// the library in its other processes. Frames of a peer enter the service by
// IncomingIPCMessage; the service's frames leave by the host app's
// SendIPCMessage, which only queues them here (the service calls it with
// its peer mutex released, so a host may call back in from it; this one
// does not); a later step of the same Heartbeat hands them to the peer. Each peer's bundle is
// side A of an IpcPipe of its own, whose side B stays idle, so that a
// PeerInstance runs on it unchanged. Every peer answers the service's
// broadcasts (RpcTypes 10 to 12) with an empty answer.
class ServicePeerPipe {
 public:
  // The host is not owned and must outlive the pipe, which takes over its
  // app's IPC sink; its main loop turns (ServiceTestHost::Step) in each
  // Heartbeat.
  explicit ServicePeerPipe(ServiceTestHost& host);
  // Takes the sink back, then shuts every peer down.
  ~ServicePeerPipe();
  ServicePeerPipe(const ServicePeerPipe&) = delete;
  ServicePeerPipe& operator=(const ServicePeerPipe&) = delete;

  // A new peer instance of `uid`, known to the host as `peer_id`; it has
  // sent nothing yet.
  PeerInstance& AddPeer(std::uint64_t peer_id, const std::string& uid,
                        const std::string& hardware_id);
  PeerInstance& peer(std::uint64_t peer_id);
  // The peer's process ends: its instance and its side of the pipe go, and
  // what the service sends under its number from now on reaches nobody
  // until AddPeer gives the number to a new process.
  void RemovePeer(std::uint64_t peer_id);

  // One heartbeat of every host involved: each peer's frames to the
  // service, the service's Heartbeat, the frames it sent to their peers,
  // then the peers' timeout checks.
  void Heartbeat();
  // Heartbeats until done() holds; false when it still does not after a
  // generous real-time limit.
  bool PumpUntil(const std::function<bool()>& done);
  // Heartbeats until done() holds once the service, the peers and their
  // clocks have settled (HeartbeatPump::PumpUntilSettled): what a row
  // counts then stays until the hosts' next call.
  bool PumpUntilSettled(const std::function<bool()>& done);
  // One turn that hands every peer's frames to the service and the web
  // answers that have come to the service's requests, and leaves the
  // service's Heartbeat out: the tasks it queued wait in its queue and
  // nothing it sends leaves, while its workers act on what came in. How a
  // row makes a task wait while another peer's request runs.
  void CarryInWithoutBeat();
  // Such turns until done() holds; false when it still does not after the
  // same real-time limit.
  bool CarryInUntil(const std::function<bool()>& done);
  // Turns that only hand every peer's frames in, no web answer and no
  // Heartbeat, until done() holds: how a row makes a frame come before the
  // host's next call of any other kind.
  bool HandInOnlyUntil(const std::function<bool()>& done);
  // Every peer's clock: moved on, with a Heartbeat after, it ends each call
  // of theirs the service has not answered by the call's own timeout.
  std::vector<ManualClock*> PeerClocks();
  // Heartbeats, `before_each` first (the servers handing over what they
  // held back, say), with every peer's and the host's time running
  // (HeartbeatPump::PumpWithClocksUntil), until done() holds: how a fixture
  // ends the calls a row left in flight, whatever the row asserted, so that
  // a call the service never answers ends by its own timeout and the row
  // fails rather than hangs. False when done() still does not hold.
  bool PumpWithTimeUntil(const std::function<bool()>& done,
                         const std::function<void()>& before_each);
  // Lets the service's peer idle bound pass on the host's clock, a whole
  // bound at a time with a Heartbeat after each, until the service keeps
  // at most `bundles` peers' bundles. One step may not be enough: a gone
  // peer's request still finishing on a service worker after its answer
  // went out is its peer's sign of life, and renews the bound at the
  // Heartbeat that sees it. False when they still stay after the pump's
  // real-time limit.
  bool IdlePastTheBound(std::size_t bundles = 0);

  // From now on the host's send to `peer_id` throws; the service's frame
  // is lost.
  void FailSendsTo(std::uint64_t peer_id);
  // From now on the host keeps back what the service sends to `peer_id`: a
  // peer that does not answer. ReleaseHeld hands everything kept to the
  // peer on the next Heartbeat and carries again from then on.
  void Hold(std::uint64_t peer_id);
  void ReleaseHeld(std::uint64_t peer_id);
  // From now on (or, with false, no longer) the host hands the peers'
  // frames to the service from one of the library's threads, as a host
  // that passes them on from a web request's handler does.
  void HandFramesOnALibraryThread(bool on = true) { frames_on_a_library_thread_ = on; }
  // From now on (or, with false, no longer) each frame is handed in on a
  // library thread of its own, all of a turn's at once, as a host whose
  // several web requests' handlers each pass one on does.
  void HandEachFrameOnALibraryThreadOfItsOwn(bool on = true) {
    frames_on_threads_of_their_own_ = on;
  }

  // The requests of `Type` the service sent to `peer_id` so far, parsed,
  // in order; frames the host failed to send are not among them.
  template <RpcType Type, typename Request>
  std::vector<Request> RequestsTo(std::uint64_t peer_id) const {
    std::vector<Request> requests;
    for (const client::RPCFrame& frame : framesTo(peer_id)) {
      if (frame.header().rpc_type() != static_cast<std::uint32_t>(Type) ||
          frame.header().has_response_to()) {
        continue;
      }
      requests.emplace_back().ParseFromString(frame.message().payload());
    }
    return requests;
  }
  // The answers the service sent to `peer_id` so far, in order: what a
  // test that writes its own request frames reads back.
  std::vector<client::RPCFrame> AnswersTo(std::uint64_t peer_id) const;
  // The number of frames of every kind the service sent to `peer_id`.
  std::size_t FramesTo(std::uint64_t peer_id) const { return framesTo(peer_id).size(); }
  // How many frames the host handed to the service from the peer now under
  // `peer_id` (a peer added again under the number starts from none).
  std::size_t FramesFrom(std::uint64_t peer_id) const;

 private:
  struct Peer {
    std::unique_ptr<IpcPipe> pipe;
    std::unique_ptr<PeerInstance> instance;
    std::size_t frames_in = 0;
  };

  IPC& bundle(std::uint64_t peer_id);
  // The numbers of the peers now, and every peer's frames handed to the
  // service.
  std::vector<std::uint64_t> peerIDs() const;
  void carryPeerFramesIn();
  void handIn(std::uint64_t peer_id, std::string& bytes);
  void countFrameFrom(std::uint64_t peer_id);
  void send(std::uint64_t peer_id, const std::string& bytes);
  std::vector<client::RPCFrame> framesTo(std::uint64_t peer_id) const;
  // Every peer's clock and the service host's.
  std::vector<ManualClock*> hostClocks();

  IService& service_;
  RecordingJexoAppService& app_;
  ServiceTestHost& host_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Peer> peers_;
  std::set<std::uint64_t> failing_;
  std::set<std::uint64_t> holding_;
  // What the service sent and the peers have not received yet, in order.
  std::vector<std::pair<std::uint64_t, std::string>> outbound_;
  std::map<std::uint64_t, std::vector<std::string>> held_;
  std::map<std::uint64_t, std::vector<std::string>> sent_;
  std::atomic<bool> frames_on_a_library_thread_{false};
  std::atomic<bool> frames_on_threads_of_their_own_{false};
};

}  // namespace jexobase::testing
