#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/rpc.pb.h"
#include "core/context.h"
#include "core/recording_logger.h"
#include "ipc/ipc.h"
#include "ipc/rpc_error_export.h"
#include "ipc/rpc_responder.h"
#include "ipc/rpc_type.h"
#include "support/manual_clock.h"

namespace jexobase::testing {

// Two library instances, A and B, each with the IPC bundle for the other,
// and the hosts that carry the serialised frames between them: a heartbeat
// fetches every frame a bundle has queued and hands it, as the bytes the
// host would carry, to the other bundle's endpoint, then checks both clients
// for timed-out calls. A frame rule per side lets a host lose, corrupt or
// hold back the frames it carries. Time moves only through the fixture's
// ManualClock, which starts on a whole second as the system clock reads.
class IpcPipe {
 public:
  enum Side { kA = 0, kB = 1 };

  // What the host does with one frame it carries.
  enum class Fate {
    kCarry,
    kDrop,
    // Carried with its header intact and a payload that parses as no
    // message of any type.
    kCorrupt,
    // Kept back until ReleaseHeld.
    kHold,
  };
  // Decides the fate of a frame from its parsed form.
  using FrameRule = std::function<Fate(const client::RPCFrame&)>;

  // The rule that gives `fate` to the next `count` frames of `type` and
  // carries every other frame.
  static FrameRule NextOfType(RpcType type, Fate fate, int count = 1);

  IpcPipe();
  // Shuts both bundles down, joins the threads of served requests and wipes
  // the frames it kept.
  ~IpcPipe();
  IpcPipe(const IpcPipe&) = delete;
  IpcPipe& operator=(const IpcPipe&) = delete;

  IPC& bundle(Side side) { return *bundles_[side]; }
  IPC& a() { return bundle(kA); }
  IPC& b() { return bundle(kB); }
  ManualClock& clock() { return clock_; }
  RecordingLogger& logger(Side side) { return loggers_[side]; }

  // One heartbeat of both hosts: frames carried both ways, then
  // CheckForTimeouts on both clients.
  void Heartbeat();
  // The driver of timeouts: moves the clock on by `step`, then one
  // heartbeat.
  void AdvanceAndHeartbeat(std::chrono::nanoseconds step);
  // Heartbeats, without moving the clock, until done() holds; false when it
  // still does not after a generous real-time limit.
  bool PumpUntil(const std::function<bool()>& done);

  // From now on the host drops every frame addressed to `side`: its
  // instance never answers (and never sees a request). It is that side's
  // frame rule, until another replaces it.
  void Silence(Side side);
  // From now on `rule` decides the fate of every frame addressed to `side`;
  // an empty rule carries them all.
  void SetFrameRule(Side side, FrameRule rule);
  // Hands every frame held back from `side` to it, in the order they were
  // held; the number of frames released.
  size_t ReleaseHeld(Side side);
  // Hands bytes to `side`'s endpoint as its host would: arbitrary, maybe
  // malformed frames.
  void Inject(Side side, std::string bytes);
  // Every frame the hosts carried to `side` so far (dropped, held and
  // corrupted ones included, as they were sent), in order.
  std::vector<std::string> CarriedTo(Side side) const;

  // Serves requests of Type on `side` the way the service's worker pool
  // does: each request runs `fn` on a thread of its own with a worker clone
  // of the request's context; its result is the answer, whatever it throws
  // the error answer.
  template <RpcType Type, typename Request, typename Response>
  void Serve(Side side,
             std::function<Response(const std::shared_ptr<Context>&, const Request&)> fn) {
    bundle(side).Service().RegisterHandler<Type, Request, Response>(
        [this, fn = std::move(fn)](const std::shared_ptr<Context>& ctx, const Request& request,
                                   const RPCResponder<Response>& responder) {
          startWorker([fn, worker_ctx = ctx->CloneToWorker(), request, responder] {
            try {
              responder.WriteResponse(fn(worker_ctx, request));
            } catch (...) {
              responder.WriteCallback()(ipc_exim::ExceptionToRPCMessage(std::current_exception()));
            }
          });
        });
  }

 private:
  void carry(Side from, Side to);
  // Hands bytes to `to`'s endpoint and wipes what the move left behind.
  void deliver(Side to, std::string& bytes);
  void startWorker(std::function<void()> work);

  ManualClock clock_;
  RecordingLogger loggers_[2];
  std::unique_ptr<IPC> bundles_[2];
  mutable std::mutex mutex_;
  FrameRule rules_[2];
  std::vector<std::string> held_[2];
  std::vector<std::string> carried_[2];
  std::vector<std::thread> workers_;
};

}  // namespace jexobase::testing
