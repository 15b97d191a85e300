#pragma once

#include <functional>
#include <utility>

#include "client/rpc.pb.h"
#include "core/proto_serialize.h"

namespace jexobase {

// Sends a message back to the peer as the answer to one request.
using RPCResponderFunction = std::function<void(client::RPCMessage&&)>;

// What a request handler answers through: copyable and callable from any
// thread, once per request (a second answer reaches the caller's side and is
// dropped there).
template <typename Response>
class RPCResponder {
 public:
  explicit RPCResponder(RPCResponderFunction write) : write_(std::move(write)) {}

  void WriteResponse(const Response& response) const {
    client::RPCMessage message;
    message.set_payload(protoSerializeToString(response));
    write_(std::move(message));
  }

  // The raw answer channel, for an error answer made by
  // ipc_exim::ExceptionToRPCMessage.
  const RPCResponderFunction& WriteCallback() const { return write_; }

 private:
  RPCResponderFunction write_;
};

}  // namespace jexobase
