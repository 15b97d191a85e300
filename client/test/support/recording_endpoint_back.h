#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "client/rpc.pb.h"
#include "ipc/i_message_endpoint.h"
#include "ipc/rpc_type.h"

namespace jexobase::testing {

// The sending side of an endpoint that only keeps what it is given: for
// tests of a request handler on an IPCService without a peer, which read the
// answers the handler sent, from whichever thread it sent them.
class RecordingEndpointBack : public IMessageEndpointBack {
 public:
  struct Frame {
    RpcType rpc_type;
    std::optional<uint64_t> response_to;
    client::RPCMessage message;
  };

  uint64_t ReserveSeqno() override;
  void EnqueueOutboundMessage(RpcType rpc_type, std::optional<uint64_t> response_to,
                              client::RPCMessage&& message, std::optional<uint64_t> seqno) override;

  // Waits until at least `count` frames were queued; false when there are
  // still fewer after kPatience of real time.
  bool WaitForFrames(std::size_t count) const;
  std::vector<Frame> Frames() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable queued_;
  uint64_t next_seqno_ = 0;
  std::vector<Frame> frames_;
};

}  // namespace jexobase::testing
