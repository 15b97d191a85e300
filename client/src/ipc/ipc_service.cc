#include "ipc/ipc_service.h"

#include <exception>
#include <utility>

#include "core/context_canceled_exception.h"
#include "core/log_level.h"
#include "core/proto_parse.h"
#include "core/protobuf_parse_exception.h"
#include "ipc/rpc_error_export.h"

namespace jexobase {

IPCService::IPCService(const std::string& name, ILogger* logger)
    : LabelingLogger(logger, name + "::IPC/S") {}

void IPCService::addHandler(RpcType type, MessageHandler handler) {
  Log(Context::NewAnyThreadContext(Context::NONE), nullptr, "RegisterHandler", __LINE__,
      rpcTypeToString(type), LogLevel_Info);
  const std::lock_guard<std::mutex> lock(mutex_);
  handlers_.emplace(type, std::move(handler));
}

void IPCService::parseRequest(RpcType type, const client::RPCMessage& message,
                              const RPCResponderFunction& respond,
                              google::protobuf::MessageLite& request) const {
  try {
    protoParseInto(message.payload(), request);
  } catch (const ProtobufParseException&) {
    Log(Context::NewAnyThreadContext(Context::NONE), nullptr, "operator()", __LINE__,
        "parsing request for rpc_type=" + rpcTypeToString(type) + " error", LogLevel_Error);
    respond(ipc_exim::ExceptionToRPCMessage(std::current_exception()));
    throw;
  }
}

void IPCService::runHandler(const std::shared_ptr<Context>& ctx, RpcType type,
                            const RPCResponderFunction& respond,
                            const std::function<void()>& call) const {
  const std::string label = "msg_handler<" + rpcTypeToString(type) + ">";
  std::exception_ptr failure;
  try {
    call();
    return;
  } catch (const std::exception& e) {
    Log(ctx, nullptr, label, __LINE__, std::string("Exception in handler: ") + e.what(),
        LogLevel_Debug);
    failure = std::current_exception();
  } catch (...) {
    Log(ctx, nullptr, label, __LINE__, "Unknown exception in handler", LogLevel_Debug);
    failure = std::current_exception();
  }
  respond(ipc_exim::ExceptionToRPCMessage(failure));
}

void IPCService::handleEndpointMessage(const std::shared_ptr<Context>& ctx, uint64_t seqno,
                                       RpcType rpc_type, std::optional<uint64_t> response_to,
                                       const client::RPCMessage& message) {
  if (response_to) {
    Log(ctx, nullptr, "handleEndpointMessage", __LINE__,
        "ignore non-request message seqno=" + std::to_string(seqno), LogLevel_Debug);
    return;
  }
  const MessageHandler* handler = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = handlers_.find(rpc_type);
    if (it != handlers_.end()) handler = &it->second;
  }
  if (handler == nullptr) {
    Log(ctx, nullptr, "handleEndpointMessage", __LINE__,
        "ignore message because no handler is found for the message type. seqno=" +
            std::to_string(seqno) + " rpc_type=" + rpcTypeToString(rpc_type),
        LogLevel_Debug);
    return;
  }
  (*handler)(ctx, message, responderFor(rpc_type, seqno));
}

void IPCService::refuseEndpointMessage(const std::shared_ptr<Context>& /*ctx*/, uint64_t seqno,
                                       RpcType rpc_type, std::optional<uint64_t> response_to,
                                       const client::RPCMessage& /*message*/) {
  if (response_to) return;
  responderFor(rpc_type, seqno)(
      ipc_exim::ExceptionToRPCMessage(std::make_exception_ptr(ContextCanceledException())));
}

RPCResponderFunction IPCService::responderFor(RpcType rpc_type, uint64_t seqno) const {
  IMessageEndpointBack* endpoint = endpoint_;
  return [endpoint, rpc_type, seqno](client::RPCMessage&& answer) {
    endpoint->EnqueueOutboundMessage(rpc_type, seqno, std::move(answer), std::nullopt);
  };
}

}  // namespace jexobase
