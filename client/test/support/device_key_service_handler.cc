#include "support/device_key_service_handler.h"

#include <cstdint>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/i_device_key_poster.h"
#include "ipc/rpc_type.h"
#include "runtime/global_context.h"

namespace jexobase::testing {

DeviceKeyServiceHandler::DeviceKeyServiceHandler(GlobalContext& gctx, DeviceKeyProvider& provider)
    : gctx_(gctx), provider_(provider) {}

void DeviceKeyServiceHandler::ServeOn(IpcPipe& pipe, IpcPipe::Side side) {
  pipe.Serve<RpcType::EnsureDeviceKey, client::EnsureDeviceKeyRPCRequest,
             client::EnsureDeviceKeyRPCResponse>(
      side,
      [this](const auto& ctx, const auto& request) { return handleEnsureDeviceKey(ctx, request); });
  pipe.Serve<RpcType::RotateDeviceKey, client::RotateDeviceKeyRPCRequest,
             client::RotateDeviceKeyRPCResponse>(
      side,
      [this](const auto& ctx, const auto& request) { return handleRotateDeviceKey(ctx, request); });
  pipe.Serve<RpcType::ClearDeviceKeyCache, client::ClearDeviceKeyCacheRPCRequest,
             client::ClearDeviceKeyCacheRPCResponse>(
      side, [this](const auto& ctx, const auto& request) {
        return handleClearDeviceKeyCache(ctx, request);
      });
  pipe.Serve<RpcType::ClearDeviceKeyLocal, client::ClearDeviceKeyLocalRPCRequest,
             client::ClearDeviceKeyLocalRPCResponse>(
      side, [this](const auto& ctx, const auto& request) {
        return handleClearDeviceKeyLocal(ctx, request);
      });
}

void DeviceKeyServiceHandler::accept(RpcType type, const std::string& uid) {
  requests.Add({rpcTypeToString(type), {uid}, std::nullopt, {}});
  if (uid != gctx_.GetUID()) {
    throw ClientException(1, "no per-user context for " + uid, EXT_CODE_NONE);
  }
}

std::string DeviceKeyServiceHandler::serializedKey() const {
  const std::vector<uint8_t> bytes = provider_.GetDeviceKey().Serialize();
  return std::string(bytes.begin(), bytes.end());
}

client::EnsureDeviceKeyRPCResponse DeviceKeyServiceHandler::handleEnsureDeviceKey(
    const std::shared_ptr<Context>& ctx, const client::EnsureDeviceKeyRPCRequest& request) {
  accept(RpcType::EnsureDeviceKey, request.uid());
  gctx_.GetDeviceKeyPoster()->EnsureDeviceKey(ctx, provider_, gctx_.GetInitAuthOptions());
  client::EnsureDeviceKeyRPCResponse response;
  response.set_device_key(serializedKey());
  response.set_device_id(gctx_.GetJBDeviceIDAllowEmpty());
  return response;
}

client::RotateDeviceKeyRPCResponse DeviceKeyServiceHandler::handleRotateDeviceKey(
    const std::shared_ptr<Context>& ctx, const client::RotateDeviceKeyRPCRequest& request) {
  accept(RpcType::RotateDeviceKey, request.uid());
  gctx_.GetDeviceKeyPoster()->RotateDeviceKey(ctx, provider_);
  client::RotateDeviceKeyRPCResponse response;
  response.set_device_key(serializedKey());
  return response;
}

client::ClearDeviceKeyCacheRPCResponse DeviceKeyServiceHandler::handleClearDeviceKeyCache(
    const std::shared_ptr<Context>& ctx, const client::ClearDeviceKeyCacheRPCRequest& request) {
  accept(RpcType::ClearDeviceKeyCache, request.uid());
  gctx_.GetDeviceKeyPoster()->ClearCache(ctx, provider_);
  return {};
}

client::ClearDeviceKeyLocalRPCResponse DeviceKeyServiceHandler::handleClearDeviceKeyLocal(
    const std::shared_ptr<Context>& ctx, const client::ClearDeviceKeyLocalRPCRequest& request) {
  accept(RpcType::ClearDeviceKeyLocal, request.uid());
  gctx_.GetDeviceKeyPoster()->ClearDeviceKeyLocal(ctx, provider_);
  return {};
}

}  // namespace jexobase::testing
