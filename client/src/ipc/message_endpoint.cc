#include "ipc/message_endpoint.h"

#include <exception>
#include <utility>

#include "core/context.h"
#include "core/host_wait_check.h"
#include "core/internal_error.h"
#include "core/log_level.h"
#include "ipc/rpc_frame_checks.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

namespace {

using jexobox::util::WipeString;

// Frames may carry access tokens and device keys: every copy the endpoint
// lets go of is wiped first.
void wipeAll(std::deque<std::string>& queue) {
  for (std::string& bytes : queue) WipeString(&bytes);
  queue.clear();
}

// Takes the oldest string out of the queue, wiping what the move leaves in
// the queue's slot (a short string is copied, not handed over).
std::string popFront(std::deque<std::string>& queue) {
  std::string bytes = std::move(queue.front());
  WipeString(&queue.front());
  queue.pop_front();
  return bytes;
}

}  // namespace

MessageEndpoint::MessageEndpoint(const std::string& name, ILogger* logger)
    : MessageEndpoint(name, logger, {}) {}

MessageEndpoint::MessageEndpoint(const std::string& name, ILogger* logger,
                                 const std::vector<IMessageEndpointBack::IHandler*>& handlers,
                                 Intake intake)
    : LabelingLogger(logger, name + "::IPC/E"),
      handlers_(handlers.begin(), handlers.end()),
      stop_(intake == Intake::kRefusing) {
  if (intake == Intake::kHandling) {
    thread_.emplace("MessageEndpoint::handlingLoop", &MessageEndpoint::handlingLoop, this);
  }
}

MessageEndpoint::~MessageEndpoint() {
  Shutdown();
  wipeAll(inbound_);
  wipeAll(outbound_);
}

uint64_t MessageEndpoint::ReserveSeqno() { return seqno_.fetch_add(1); }

void MessageEndpoint::EnqueueOutboundMessage(RpcType rpc_type, std::optional<uint64_t> response_to,
                                             client::RPCMessage&& message,
                                             std::optional<uint64_t> seqno) {
  const auto ctx = Context::NewAnyThreadContext(Context::NONE);
  client::RPCFrame frame;
  client::RPCMessageHeader& header = *frame.mutable_header();
  header.set_seqno(seqno ? *seqno : seqno_.fetch_add(1));
  header.set_rpc_type(static_cast<uint32_t>(rpc_type));
  if (response_to) header.set_response_to(*response_to);
  *frame.mutable_message() = std::move(message);
  std::string bytes;
  const bool serialized = frame.SerializeToString(&bytes);
  WipeString(frame.mutable_message()->mutable_payload());
  if (!serialized) {
    WipeString(&bytes);
    const std::string text =
        "serializing response for rpc_type=" + rpcTypeToString(rpc_type) + " error";
    Log(ctx, nullptr, "EnqueueOutboundMessage", __LINE__, text, LogLevel_Error);
    throw InternalError(1, text, static_cast<InternalErrorExtendedCode>(117));
  }
  const std::lock_guard<std::mutex> lock(outbound_mutex_);
  outbound_.push_back(std::move(bytes));
  WipeString(&bytes);
}

void MessageEndpoint::Shutdown() {
  // The join waits for a frame's handler, which may need any lock of the
  // caller's: none may be held (test builds check).
  CheckNoMutexHeldForHostWait("a peer's handling thread joined");
  std::call_once(shutdown_once_, [this] {
    {
      const std::lock_guard<std::mutex> lock(inbound_mutex_);
      stop_ = true;
    }
    inbound_cv_.notify_all();
    if (thread_ && thread_->joinable()) thread_->join();
  });
  refuseQueued();
}

void MessageEndpoint::InboundMessage(std::string&& bytes) {
  {
    const std::lock_guard<std::mutex> lock(inbound_mutex_);
    if (!stop_) {
      inbound_.push_back(std::move(bytes));
      WipeString(&bytes);
      inbound_cv_.notify_all();
      return;
    }
  }
  // Shut down: nobody handles it any more, and its caller hears so now.
  refuse(std::move(bytes));
  WipeString(&bytes);
}

void MessageEndpoint::refuseQueued() {
  std::deque<std::string> queued;
  {
    const std::lock_guard<std::mutex> lock(inbound_mutex_);
    queued.swap(inbound_);
  }
  while (!queued.empty()) {
    refuse(popFront(queued));
  }
}

void MessageEndpoint::refuse(std::string bytes) {
  handOver(Context::NewAnyThreadContext(Context::NONE), std::move(bytes),
           &IMessageEndpointBack::IHandler::refuseEndpointMessage);
}

std::optional<std::string> MessageEndpoint::PopMessageToSend() {
  const std::lock_guard<std::mutex> lock(outbound_mutex_);
  if (outbound_.empty()) return std::nullopt;
  return popFront(outbound_);
}

bool MessageEndpoint::Idle() {
  // The handling thread holds the lock while it works through what it took.
  const std::lock_guard<std::mutex> lock(inbound_mutex_);
  return inbound_.empty();
}

void MessageEndpoint::handlingLoop() {
  std::unique_lock<std::mutex> lock(inbound_mutex_);
  while (true) {
    inbound_cv_.wait(lock, [this] { return stop_ || !inbound_.empty(); });
    // Frames still queued at a stop are refused by the shutdown.
    if (stop_) return;
    while (!inbound_.empty()) {
      handOver(Context::NewWorkerThreadContext(Context::NONE), popFront(inbound_),
               &IMessageEndpointBack::IHandler::handleEndpointMessage);
    }
  }
}

void MessageEndpoint::handOver(const std::shared_ptr<Context>& ctx, std::string bytes,
                               HandlerStep step) {
  const jexobox::util::StringWiper wipe_bytes{&bytes};
  try {
    client::RPCFrame frame = ParseCheckedRPCFrame(bytes, [&](const std::string& failure) {
      Log(ctx, nullptr, "handleMessageLocked", __LINE__, failure, LogLevel_Info);
    });
    const jexobox::util::StringWiper wipe_payload{frame.mutable_message()->mutable_payload()};
    const client::RPCMessageHeader& header = frame.header();
    const std::optional<uint64_t> response_to =
        header.has_response_to() ? std::optional<uint64_t>(header.response_to()) : std::nullopt;
    for (IMessageEndpointBack::IHandler* handler : handlers_) {
      (handler->*step)(ctx, header.seqno(), static_cast<RpcType>(header.rpc_type()), response_to,
                       frame.message());
    }
  } catch (const std::exception& e) {
    Log(ctx, nullptr, "handlingLoop", __LINE__, std::string("handling message error: ") + e.what(),
        LogLevel_Info);
  } catch (...) {
    // Whatever a handler throws must not end the thread (and with it the
    // process).
    Log(ctx, nullptr, "handlingLoop", __LINE__, "handling message error: unknown exception",
        LogLevel_Info);
  }
}

}  // namespace jexobase
