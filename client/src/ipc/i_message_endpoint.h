#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/rpc.pb.h"
#include "ipc/rpc_type.h"

namespace jexobase {

class Context;

// The side of a message endpoint through which the request and response
// handlers on it send frames to the peer.
class IMessageEndpointBack {
 public:
  // Whoever wants the frames that arrive at an endpoint.
  class IHandler {
   public:
    virtual ~IHandler() = default;
    // Called on the endpoint's handling thread, once per valid frame, with a
    // fresh worker context for that frame; `response_to` is the number of
    // the request that the frame answers, and only responses carry it.
    virtual void handleEndpointMessage(const std::shared_ptr<Context>& ctx, uint64_t seqno,
                                       RpcType rpc_type, std::optional<uint64_t> response_to,
                                       const client::RPCMessage& message) = 0;
    // Called, with the same arguments, for a valid frame the endpoint will
    // never handle because it was shut down first: a request among them is
    // answered as cancelled by whoever answers requests, so that no caller
    // learns of the stop only at its own deadline. Nothing else is done.
    virtual void refuseEndpointMessage(const std::shared_ptr<Context>& /*ctx*/, uint64_t /*seqno*/,
                                       RpcType /*rpc_type*/,
                                       std::optional<uint64_t> /*response_to*/,
                                       const client::RPCMessage& /*message*/) {}
  };

  virtual ~IMessageEndpointBack() = default;
  // The next number of the endpoint's sequence, for a request whose number
  // must be known before it is queued. The first number is 0.
  virtual uint64_t ReserveSeqno() = 0;
  // Frames the message and queues it for the owner to fetch. `response_to`
  // is given only for a response; `seqno` only by a caller that reserved it,
  // otherwise the frame draws the next number. Never waits for the peer.
  virtual void EnqueueOutboundMessage(RpcType rpc_type, std::optional<uint64_t> response_to,
                                      client::RPCMessage&& message,
                                      std::optional<uint64_t> seqno) = 0;
};

// The side of a message endpoint that its owner drives from the host's main
// thread: the byte strings the host carries in, the frames it carries out.
class IMessageEndpointFront {
 public:
  virtual ~IMessageEndpointFront() = default;
  // Stops handling inbound frames and joins the handling thread; once. The
  // frames still queued, and every one handed in from then on, are refused
  // (IHandler::refuseEndpointMessage) on the calling thread.
  virtual void Shutdown() = 0;
  // Queues one byte string from the peer; never fails. Once the endpoint
  // is shut down, the frame is checked and refused at once.
  virtual void InboundMessage(std::string&& bytes) = 0;
  // The oldest serialised frame waiting to go to the peer, if any; never
  // blocks.
  virtual std::optional<std::string> PopMessageToSend() = 0;
};

}  // namespace jexobase
