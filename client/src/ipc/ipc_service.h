#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "client/rpc.pb.h"
#include "core/context.h"
#include "core/labeling_logger.h"
#include "core/logger.h"
#include "ipc/i_message_endpoint.h"
#include "ipc/rpc_responder.h"
#include "ipc/rpc_secrets.h"
#include "ipc/rpc_type.h"

namespace jexobase {

// The answering side of one peer's pipe: one handler per RPC type, run for
// every request of that type on the endpoint's thread. A handler answers
// through its responder, at once or later from another thread; whatever it
// throws goes back to the caller as an error answer, and so does a request
// that does not parse, so that its caller fails at once.
class IPCService : public IMessageEndpointBack::IHandler, public LabelingLogger {
 public:
  template <typename Request, typename Response>
  using Handler = std::function<void(const std::shared_ptr<Context>&, const Request&,
                                     const RPCResponder<Response>&)>;

  IPCService(const std::string& name, ILogger* logger);

  // The first handler registered for a type serves every request of that
  // type; a later one is dropped.
  template <RpcType Type, typename Request, typename Response>
  void RegisterHandler(Handler<Request, Response> handler) {
    addHandler(Type, [this, handler = std::move(handler)](const std::shared_ptr<Context>& ctx,
                                                          const client::RPCMessage& message,
                                                          const RPCResponderFunction& respond) {
      Request request;
      const SecretsWiper<Request> wipe_request{&request};
      parseRequest(Type, message, respond, request);
      const RPCResponder<Response> responder(respond);
      runHandler(ctx, Type, respond, [&] { handler(ctx, request, responder); });
    });
  }

  void handleEndpointMessage(const std::shared_ptr<Context>& ctx, uint64_t seqno, RpcType rpc_type,
                             std::optional<uint64_t> response_to,
                             const client::RPCMessage& message) override;
  // A request the endpoint never handles, whatever its type, is answered
  // as cancelled without running.
  void refuseEndpointMessage(const std::shared_ptr<Context>& ctx, uint64_t seqno, RpcType rpc_type,
                             std::optional<uint64_t> response_to,
                             const client::RPCMessage& message) override;

  // Set once by the bundle, before any frame arrives.
  void SetEndpoint(IMessageEndpointBack* endpoint) { endpoint_ = endpoint; }

 private:
  using MessageHandler = std::function<void(
      const std::shared_ptr<Context>&, const client::RPCMessage&, const RPCResponderFunction&)>;

  void addHandler(RpcType type, MessageHandler handler);
  // How an answer to request `seqno` of `rpc_type` goes out.
  RPCResponderFunction responderFor(RpcType rpc_type, uint64_t seqno) const;
  // Answers a payload that is not a request of the type with the parse
  // error, then throws that ProtobufParseException for the endpoint to log.
  void parseRequest(RpcType type, const client::RPCMessage& message,
                    const RPCResponderFunction& respond,
                    google::protobuf::MessageLite& request) const;
  // Runs the typed handler; anything it throws is logged and answered as an
  // error.
  void runHandler(const std::shared_ptr<Context>& ctx, RpcType type,
                  const RPCResponderFunction& respond, const std::function<void()>& call) const;

  IMessageEndpointBack* endpoint_ = nullptr;
  std::mutex mutex_;
  // Entries are never removed or replaced, so one found stays valid while it
  // runs outside the lock.
  std::unordered_map<RpcType, MessageHandler> handlers_;
};

}  // namespace jexobase
