/*
 * Forwards each device-key operation to the service at the other end of the IPC channel, with a
 * request that carries the user id alone. EnsureDeviceKey and RotateDeviceKey wait for the answer,
 * parse the key in it and install it in the provider; the two clears send their request without
 * reading the answer and empty the local key and id themselves. The poster has no key state of its
 * own, so nothing here has to be kept in step between calls.
 */
#include "devicekeys/phase2_ipc_device_key_poster.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/rpc_requests.pb.h"
#include "core/context.h"
#include "core/trace_logger.h"
#include "devicekeys/device_key_and_id.h"
#include "devicekeys/device_key_provider.h"
#include "ipc/ipc.h"
#include "runtime/global_context.h"
#include "runtime/secret_store_tasks.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

namespace {

// Given to the waited and the unwaited calls alike.
constexpr std::chrono::seconds kTimeout(10);

// The key as the peer serialised it.
DeviceKey parseDeviceKey(const std::string& serialized) {
  // Parse takes bytes while the message holds a string, so a second copy of the key arises here
  // and needs a wiper of its own beside the caller's.
  std::vector<uint8_t> bytes(serialized.begin(), serialized.end());
  const jexobox::util::BytesWiper wipe_bytes{&bytes};
  return DeviceKey::Parse(bytes);
}

// Works for a message type that has a uid field; a request that needs more than the user id cannot
// be built through it.
template <typename Request>
Request requestFor(const UserID& uid) {
  Request request;
  request.set_uid(uid);
  return request;
}

// Sends the request and waits for the answer, at most the call's time-out.
template <RpcType Type, typename Request, typename Response>
Response callAndWait(IPC& ipc, const std::shared_ptr<Context>& ctx, const UserID& uid) {
  return ipc.Client().CallAndWait<Type, Request, Response>(ctx, requestFor<Request>(uid), kTimeout);
}

// Sends the request and drops its reader: the answer reaches nobody.
template <RpcType Type, typename Request, typename Response>
void callAndForget(IPC& ipc, const std::shared_ptr<Context>& ctx, const UserID& uid) {
  ipc.Client().Call<Type, Request, Response>(ctx, requestFor<Request>(uid), kTimeout);
}

}  // namespace

Phase2IPCDeviceKeyPoster::Phase2IPCDeviceKeyPoster(GlobalContext* gctx, IPC* ipc)
    : Contextified(gctx), LabelingLogger(gctx->GetLog(), "Phase2IPCDeviceKeyPoster"), ipc_(ipc) {}

void Phase2IPCDeviceKeyPoster::EnsureDeviceKey(const std::shared_ptr<Context>& ctx,
                                               DeviceKeyProvider& provider,
                                               const InitUserPersistentAuthOptions&) {
  TraceLogger trace(ctx, "", this, __func__, __LINE__);
  auto response = callAndWait<RpcType::EnsureDeviceKey, client::EnsureDeviceKeyRPCRequest,
                              client::EnsureDeviceKeyRPCResponse>(*ipc_, ctx, GCtx()->GetUID());
  // The wiper points into the response, which therefore is not const and is declared first. It
  // runs after the install below, and also when the key does not parse.
  const jexobox::util::StringWiper wipe_key{response.mutable_device_key()};
  // The arguments are evaluated before the call, so a key whose parsing throws leaves the provider
  // and the device id as they were.
  SetDeviceKeyAndID(*GCtx(), provider, parseDeviceKey(response.device_key()),
                    JBDeviceID(response.device_id()));
}

void Phase2IPCDeviceKeyPoster::RotateDeviceKey(const std::shared_ptr<Context>& ctx,
                                               DeviceKeyProvider& provider) {
  auto response = callAndWait<RpcType::RotateDeviceKey, client::RotateDeviceKeyRPCRequest,
                              client::RotateDeviceKeyRPCResponse>(*ipc_, ctx, GCtx()->GetUID());
  const jexobox::util::StringWiper wipe_key{response.mutable_device_key()};
  // This answer is read for its key alone, so the provider is set directly and not through
  // SetDeviceKeyAndID, which would need an id too.
  provider.SetDeviceKey(std::make_unique<DeviceKey>(parseDeviceKey(response.device_key())));
}

void Phase2IPCDeviceKeyPoster::ClearCache(const std::shared_ptr<Context>& ctx,
                                          DeviceKeyProvider& provider) {
  callAndForget<RpcType::ClearDeviceKeyCache, client::ClearDeviceKeyCacheRPCRequest,
                client::ClearDeviceKeyCacheRPCResponse>(*ipc_, ctx, GCtx()->GetUID());
  ClearDeviceKeyAndID(*GCtx(), provider);
}

std::shared_ptr<AwaitedDeletions> Phase2IPCDeviceKeyPoster::ClearDeviceKeyLocal(
    const std::shared_ptr<Context>& ctx, DeviceKeyProvider& provider) {
  callAndForget<RpcType::ClearDeviceKeyLocal, client::ClearDeviceKeyLocalRPCRequest,
                client::ClearDeviceKeyLocalRPCResponse>(*ipc_, ctx, GCtx()->GetUID());
  ClearDeviceKeyAndID(*GCtx(), provider);
  // The service queues the records' deletions and answers before they ran,
  // with no notice to its host behind them; the answer reaches nobody here.
  // No deletion of this process's is awaited.
  return std::make_shared<AwaitedDeletions>();
}

}  // namespace jexobase
