#pragma once

// What the loader and the inbox storage of an instance without its own
// user state share when they ask the peer that has it: requests that name
// this instance's user and hardware, and one call with the common time-out,
// which also bounds the caller's wait.

#include <chrono>
#include <memory>

#include "core/context.h"
#include "ipc/ipc.h"
#include "ipc/ipc_client.h"
#include "ipc/rpc_type.h"
#include "runtime/global_context.h"

namespace jexobase {

inline constexpr std::chrono::nanoseconds kPeerCallTimeout = std::chrono::seconds(10);

// A request whose fields 1 and 2 tell the peer on whose behalf it answers.
template <typename Request>
Request PeerRequest(const GlobalContext& gctx) {
  Request request;
  request.set_uid(gctx.GetUID());
  request.set_hardware_id(gctx.GetHardwareID());
  return request;
}

// Sends the request and blocks until the answer; the peer's error, the
// time-out or the cancellation of ctx throws.
template <RpcType Type, typename Response, typename Request>
Response CallPeer(IPC& ipc, const std::shared_ptr<Context>& ctx, const Request& request) {
  return ipc.Client().template CallAndWait<Type, Request, Response>(ctx, request, kPeerCallTimeout);
}

}  // namespace jexobase
