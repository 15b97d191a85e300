#include "support/recording_endpoint_back.h"

#include <chrono>
#include <utility>

#include "support/patience.h"

namespace jexobase::testing {

uint64_t RecordingEndpointBack::ReserveSeqno() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return next_seqno_++;
}

void RecordingEndpointBack::EnqueueOutboundMessage(RpcType rpc_type,
                                                   std::optional<uint64_t> response_to,
                                                   client::RPCMessage&& message,
                                                   std::optional<uint64_t> seqno) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!seqno) ++next_seqno_;
    frames_.push_back({rpc_type, response_to, std::move(message)});
  }
  queued_.notify_all();
}

bool RecordingEndpointBack::WaitForFrames(std::size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return queued_.wait_for(lock, kPatience, [&] { return frames_.size() >= count; });
}

std::vector<RecordingEndpointBack::Frame> RecordingEndpointBack::Frames() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

}  // namespace jexobase::testing
