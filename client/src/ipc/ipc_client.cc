#include "ipc/ipc_client.h"

#include <utility>

#include "core/internal_error.h"
#include "core/log_level.h"
#include "core/protobuf_parse_exception.h"
#include "core/protobuf_serialize_exception.h"
#include "ipc/rpc_error_import.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

IPCClient::IPCClient(const std::string& name, IClock& clock, ILogger* logger)
    : LabelingLogger(logger, name + "::IPC/C"), clock_(clock) {}

void IPCClient::addPendingCall(uint64_t seqno, const std::shared_ptr<Context>& ctx,
                               std::chrono::nanoseconds timeout,
                               std::function<void(const client::RPCMessage&)> on_response,
                               std::function<void(const std::exception_ptr&)> on_exception) {
  const std::lock_guard<std::mutex> lock(mutex_);
  pending_[seqno] = ResponseWriter{ctx, MonotonicAfter(clock_, timeout), std::move(on_response),
                                   std::move(on_exception)};
}

void IPCClient::send(const std::shared_ptr<Context>& ctx, RpcType type, uint64_t seqno,
                     const google::protobuf::MessageLite& request) {
  client::RPCMessage message;
  std::string& payload = *message.mutable_payload();
  if (!request.SerializeToString(&payload) || payload.empty()) {
    jexobox::util::WipeString(&payload);
    // The call stays pending and fails at a later timeout check.
    const std::string text = "serializing request for rpc_type=" + rpcTypeToString(type) + " error";
    Log(ctx, nullptr, "Call", __LINE__, text, LogLevel_Error);
    throw ProtobufSerializeException(text);
  }
  endpoint_->EnqueueOutboundMessage(type, std::nullopt, std::move(message), seqno);
}

std::exception_ptr IPCClient::readAnswer(RpcType type, const client::RPCMessage& message,
                                         google::protobuf::MessageLite& response) const {
  const auto ctx = Context::NewAnyThreadContext(Context::NONE);
  if (message.is_error()) {
    client::RPCError error;
    if (error.ParseFromString(message.payload())) return ipc_exim::RPCErrorToException(error);
    Log(ctx, nullptr, "operator()", __LINE__,
        "parsing error for rpc_type=" + rpcTypeToString(type) + " error", LogLevel_Error);
    return std::make_exception_ptr(ProtobufParseException(error.GetTypeName()));
  }
  if (response.ParseFromString(message.payload())) return nullptr;
  Log(ctx, nullptr, "operator()", __LINE__,
      "parsing response for rpc_type=" + rpcTypeToString(type) + " error", LogLevel_Error);
  return std::make_exception_ptr(ProtobufParseException(response.GetTypeName()));
}

void IPCClient::handleEndpointMessage(const std::shared_ptr<Context>& ctx, uint64_t seqno,
                                      RpcType rpc_type, std::optional<uint64_t> response_to,
                                      const client::RPCMessage& message) {
  if (!response_to) {
    Log(ctx, nullptr, "handleEndpointMessage", __LINE__,
        "ignore non-response message seqno=" + std::to_string(seqno), LogLevel_Debug);
    return;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = pending_.find(*response_to);
  if (it == pending_.end()) {
    Log(ctx, nullptr, "handleEndpointMessage", __LINE__,
        "ignore message because no response writer is found for the message type. seqno=" +
            std::to_string(seqno) + " rpc_type=" + rpcTypeToString(rpc_type),
        LogLevel_Debug);
    return;
  }
  // Out of the table before its callback runs, so that a call is answered
  // once whatever the callback does.
  const ResponseWriter writer = std::move(it->second);
  pending_.erase(it);
  writer.on_response(message);
}

void IPCClient::CheckForTimeouts() {
  const int64_t now = clock_.MonotonicTime();
  const std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    const ResponseWriter& writer = it->second;
    if (writer.ctx->IsCanceled()) {
      writer.on_exception(std::make_exception_ptr(
          InternalError(1, "request context is canceled", EXT_CODE_CONTEXT_CANCELED)));
    } else if (writer.deadline < now) {
      writer.on_exception(std::make_exception_ptr(TimedOut()));
    } else {
      ++it;
      continue;
    }
    it = pending_.erase(it);
  }
}

InternalError IPCClient::TimedOut() {
  return InternalError(1, "timeout waiting for a response from IPC",
                       static_cast<InternalErrorExtendedCode>(117));
}

void IPCClient::forget(uint64_t seqno) {
  const std::lock_guard<std::mutex> lock(mutex_);
  pending_.erase(seqno);
}

bool IPCClient::HasPendingCalls() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return !pending_.empty();
}

}  // namespace jexobase
