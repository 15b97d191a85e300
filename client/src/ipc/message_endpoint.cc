#include "ipc/message_endpoint.h"

#include <exception>
#include <utility>

#include "core/context.h"
#include "core/internal_error.h"
#include "core/log_level.h"
#include "core/proto_parse.h"
#include "core/protobuf_missing_field_exception.h"
#include "core/protobuf_parse_exception.h"

namespace jexobase {

namespace {

constexpr uint32_t kLastValidRpcType = static_cast<uint32_t>(RpcType::UpdateAccessToken);

}  // namespace

MessageEndpoint::MessageEndpoint(const std::string& name, ILogger* logger)
    : MessageEndpoint(name, logger, {}) {}

MessageEndpoint::MessageEndpoint(const std::string& name, ILogger* logger,
                                 const std::vector<IMessageEndpointBack::IHandler*>& handlers)
    : LabelingLogger(logger, name + "::IPC/E"),
      handlers_(handlers.begin(), handlers.end()),
      thread_("MessageEndpoint::handlingLoop", &MessageEndpoint::handlingLoop, this) {}

MessageEndpoint::~MessageEndpoint() { Shutdown(); }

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
  if (!frame.SerializeToString(&bytes)) {
    const std::string text =
        "serializing response for rpc_type=" + rpcTypeToString(rpc_type) + " error";
    Log(ctx, nullptr, "EnqueueOutboundMessage", __LINE__, text, LogLevel_Error);
    throw InternalError(1, text, static_cast<InternalErrorExtendedCode>(117));
  }
  const std::lock_guard<std::mutex> lock(outbound_mutex_);
  outbound_.push_back(std::move(bytes));
}

void MessageEndpoint::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    {
      const std::lock_guard<std::mutex> lock(inbound_mutex_);
      stop_ = true;
    }
    inbound_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  });
}

void MessageEndpoint::InboundMessage(std::string&& bytes) {
  {
    const std::lock_guard<std::mutex> lock(inbound_mutex_);
    inbound_.push_back(std::move(bytes));
  }
  inbound_cv_.notify_all();
}

std::optional<std::string> MessageEndpoint::PopMessageToSend() {
  const std::lock_guard<std::mutex> lock(outbound_mutex_);
  if (outbound_.empty()) return std::nullopt;
  std::string bytes = std::move(outbound_.front());
  outbound_.pop_front();
  return bytes;
}

void MessageEndpoint::handlingLoop() {
  std::unique_lock<std::mutex> lock(inbound_mutex_);
  while (true) {
    inbound_cv_.wait(lock, [this] { return stop_ || !inbound_.empty(); });
    // Frames still queued at a stop are never handled.
    if (stop_) return;
    while (!inbound_.empty()) {
      const std::string bytes = std::move(inbound_.front());
      inbound_.pop_front();
      const auto ctx = Context::NewWorkerThreadContext(Context::NONE);
      try {
        handleMessageLocked(ctx, bytes);
      } catch (const std::exception& e) {
        Log(ctx, nullptr, "handlingLoop", __LINE__,
            std::string("handling message error: ") + e.what(), LogLevel_Info);
      } catch (...) {
        // Whatever a handler throws must not end the thread (and with it the
        // process).
        Log(ctx, nullptr, "handlingLoop", __LINE__, "handling message error: unknown exception",
            LogLevel_Info);
      }
    }
  }
}

void MessageEndpoint::handleMessageLocked(const std::shared_ptr<Context>& ctx,
                                          const std::string& bytes) {
  const auto frame = protoParseFromString<client::RPCFrame>(bytes);
  const auto require = [&](bool present, const char* field, const char* missing) {
    if (present) return;
    Log(ctx, nullptr, "handleMessageLocked", __LINE__, missing, LogLevel_Info);
    throw ProtobufMissingFieldException(field);
  };
  require(frame.has_header(), "header", "missing header");
  require(frame.has_message(), "message", "missing message");
  require(frame.header().has_rpc_type(), "rpc_type", "missing rpc_type");
  require(frame.header().has_seqno(), "seqno", "missing seqno");
  const uint32_t type = frame.header().rpc_type();
  if (type > kLastValidRpcType) {
    // A negative number on the wire reads as a large unsigned one; it is
    // named as the peer wrote it.
    throw ProtobufParseException("invalid rpc_type: " + std::to_string(static_cast<int32_t>(type)));
  }
  const std::optional<uint64_t> response_to =
      frame.header().has_response_to() ? std::optional<uint64_t>(frame.header().response_to())
                                       : std::nullopt;
  for (IMessageEndpointBack::IHandler* handler : handlers_) {
    handler->handleEndpointMessage(ctx, frame.header().seqno(), static_cast<RpcType>(type),
                                   response_to, frame.message());
  }
}

}  // namespace jexobase
