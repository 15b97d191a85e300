#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "client/rpc.pb.h"
#include "core/async_value_timeout_error.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/internal_error.h"
#include "core/labeling_logger.h"
#include "core/logger.h"
#include "core/trace_logger.h"
#include "ipc/i_message_endpoint.h"
#include "ipc/rpc_secrets.h"
#include "ipc/rpc_type.h"
#include "runtime/async_value.h"

namespace jexobase {

// The calling side of one peer's pipe: typed requests whose answers arrive
// later on the endpoint's thread. A call ends with the peer's answer, the
// error the peer reported, or a failure at the owner's next CheckForTimeouts
// once the caller's context is cancelled or the call's deadline has passed.
// No reader of a call waits past its deadline, checked or not.
class IPCClient : public IMessageEndpointBack::IHandler, public LabelingLogger {
 public:
  // The slot of one call's answer: the copy it keeps for its readers is
  // wiped when the last reader lets go.
  template <typename Response>
  class WipedAnswer final : public AsyncValue<Response> {
   public:
    using AsyncValue<Response>::AsyncValue;
    ~WipedAnswer() override {
      if (Response* answer = this->storedValue()) WipeSecrets(*answer);
    }
  };

  // One call that waits for its answer.
  struct ResponseWriter {
    std::shared_ptr<Context> ctx;
    // A reading of the client's clock's monotonic time.
    int64_t deadline = 0;
    std::function<void(const client::RPCMessage&)> on_response;
    std::function<void(const std::exception_ptr&)> on_exception;
  };

  // The clock and the logger are not owned and must outlive the client.
  IPCClient(const std::string& name, IClock& clock, ILogger* logger);

  // Sends the request and returns at once a reader of its answer, which
  // waits at most `timeout`; a wait on the reader from a main-thread
  // context is refused. Throws ProtobufSerializeException when the request
  // serialises to nothing.
  template <RpcType Type, typename Request, typename Response>
  std::shared_ptr<AsyncValueReader<Response>> Call(const std::shared_ptr<Context>& ctx,
                                                   const Request& request,
                                                   std::chrono::nanoseconds timeout) {
    uint64_t seqno = 0;
    return call<Type, Request, Response>(ctx, request, timeout, seqno);
  }

  // Sends the request and waits for its answer, at most `timeout` on the
  // client's clock, whether or not the owner checks for time-outs
  // meanwhile: a call whose wait runs out is forgotten at once, its late
  // answer reaching nobody, and the caller hears the time-out a check would
  // have given it (TimedOut).
  template <RpcType Type, typename Request, typename Response>
  Response CallAndWait(const std::shared_ptr<Context>& ctx, const Request& request,
                       std::chrono::nanoseconds timeout) {
    uint64_t seqno = 0;
    const auto reader = call<Type, Request, Response>(ctx, request, timeout, seqno);
    try {
      return reader->WaitForResolveAndGet(ctx, timeout);
    } catch (const AsyncValueTimeoutError&) {
      forget(seqno);
      throw TimedOut();
    }
  }

  void handleEndpointMessage(const std::shared_ptr<Context>& ctx, uint64_t seqno, RpcType rpc_type,
                             std::optional<uint64_t> response_to,
                             const client::RPCMessage& message) override;

  // Fails, and forgets, every call whose context is cancelled or whose
  // deadline is earlier than the clock's monotonic reading now; run by the owner on
  // the host's heartbeat.
  void CheckForTimeouts();
  // Whether a call still waits for its answer.
  bool HasPendingCalls();

  // Set once by the bundle, before any call.
  void SetEndpoint(IMessageEndpointBack* endpoint) { endpoint_ = endpoint; }

 private:
  // Call, naming the call's sequence number in `seqno`.
  template <RpcType Type, typename Request, typename Response>
  std::shared_ptr<AsyncValueReader<Response>> call(const std::shared_ptr<Context>& ctx,
                                                   const Request& request,
                                                   std::chrono::nanoseconds timeout,
                                                   uint64_t& seqno) {
    const TraceLogger trace(ctx, rpcTypeToString(Type), this, "Call", __LINE__);
    auto value = std::make_shared<WipedAnswer<Response>>(&clock_, true, timeout);
    seqno = endpoint_->ReserveSeqno();
    addPendingCall(
        seqno, ctx, timeout,
        [this, value](const client::RPCMessage& message) {
          Response response;
          const SecretsWiper<Response> wipe_response{&response};
          if (const std::exception_ptr failure = readAnswer(Type, message, response)) {
            value->SetException(failure);
          } else {
            value->SetValue(response);
          }
        },
        [value](const std::exception_ptr& failure) { value->SetException(failure); });
    send(ctx, Type, seqno, request);
    return value;
  }

  // What a call whose deadline passed with no answer ends with.
  static InternalError TimedOut();
  // Drops the call of `seqno`, if it is still pending.
  void forget(uint64_t seqno);
  void addPendingCall(uint64_t seqno, const std::shared_ptr<Context>& ctx,
                      std::chrono::nanoseconds timeout,
                      std::function<void(const client::RPCMessage&)> on_response,
                      std::function<void(const std::exception_ptr&)> on_exception);
  void send(const std::shared_ptr<Context>& ctx, RpcType type, uint64_t seqno,
            const google::protobuf::MessageLite& request);
  // Parses an answer into `response`; the failure to set on the call
  // instead, if any: the error the peer reported, or the parse error.
  std::exception_ptr readAnswer(RpcType type, const client::RPCMessage& message,
                                google::protobuf::MessageLite& response) const;

  IClock& clock_;
  IMessageEndpointBack* endpoint_ = nullptr;
  std::mutex mutex_;
  std::unordered_map<uint64_t, ResponseWriter> pending_;
};

}  // namespace jexobase
