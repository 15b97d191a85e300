#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/labeling_logger.h"
#include "core/logger.h"
#include "ipc/i_message_endpoint.h"
#include "runtime/thread.h"

namespace jexobase {

// One peer's end of the pipe that the host carries between two library
// instances. Inbound byte strings are parsed and checked as frames on the
// endpoint's own thread and handed to every handler; outbound messages are
// framed and wait until the owner fetches them. Frames may carry access
// tokens and device keys, so every copy the endpoint frees is wiped first;
// a frame that PopMessageToSend hands out is the owner's to wipe. The
// handlers are not owned and must outlive the endpoint.
class MessageEndpoint : public IMessageEndpointBack,
                        public IMessageEndpointFront,
                        public LabelingLogger {
 public:
  // How an endpoint takes frames in: handled on a thread of its own, or
  // refused from the start (made shut down, it starts no thread and
  // refuses every frame on the caller's thread).
  enum class Intake { kHandling, kRefusing };

  MessageEndpoint(const std::string& name, ILogger* logger);
  MessageEndpoint(const std::string& name, ILogger* logger,
                  const std::vector<IMessageEndpointBack::IHandler*>& handlers,
                  Intake intake = Intake::kHandling);
  // Shuts the endpoint down if its owner has not; wipes what is still
  // queued.
  ~MessageEndpoint() override;
  MessageEndpoint(const MessageEndpoint&) = delete;
  MessageEndpoint& operator=(const MessageEndpoint&) = delete;

  uint64_t ReserveSeqno() override;
  // Throws InternalError 1 / 117 when the frame cannot be serialised;
  // nothing is queued then.
  void EnqueueOutboundMessage(RpcType rpc_type, std::optional<uint64_t> response_to,
                              client::RPCMessage&& message, std::optional<uint64_t> seqno) override;

  // Frames still queued are never handled after this, but refused; the
  // queues keep working.
  void Shutdown() override;
  // Waits while the handling thread works through the frames it has taken.
  void InboundMessage(std::string&& bytes) override;
  std::optional<std::string> PopMessageToSend() override;
  // Whether every frame handed in has been handled: none waits, none is
  // being handled.
  bool Idle();

 private:
  // What a handler is asked to do with a valid frame: handle or refuse it.
  using HandlerStep = void (IMessageEndpointBack::IHandler::*)(const std::shared_ptr<Context>&,
                                                               uint64_t, RpcType,
                                                               std::optional<uint64_t>,
                                                               const client::RPCMessage&);

  void handlingLoop();
  // Checks one frame and hands it to every handler's `step` in set order;
  // what fails (a check, a handler) is logged, and the frame is wiped.
  void handOver(const std::shared_ptr<Context>& ctx, std::string bytes, HandlerStep step);
  // Refuses one frame the endpoint will never handle, on the calling thread.
  void refuse(std::string bytes);
  // Refuses every frame still queued; the handling thread has ended.
  void refuseQueued();

  std::mutex inbound_mutex_;
  std::condition_variable inbound_cv_;
  std::deque<std::string> inbound_;
  // Ordered by address; a handler given twice is held once.
  const std::set<IMessageEndpointBack::IHandler*> handlers_;
  bool stop_ = false;
  std::once_flag shutdown_once_;
  std::mutex outbound_mutex_;
  std::deque<std::string> outbound_;
  // Shared by requests and responses of this endpoint.
  std::atomic<uint64_t> seqno_{0};
  // Last, so that the thread starts once everything it touches exists;
  // none for an endpoint that refuses from the start.
  std::optional<Thread> thread_;
};

}  // namespace jexobase
