#pragma once

#include <memory>
#include <string>

#include "client/rpc_requests.pb.h"
#include "support/call_log.h"
#include "support/ipc_pipe.h"

namespace jexobase {
class Context;
class DeviceKeyProvider;
class GlobalContext;
}  // namespace jexobase

namespace jexobase::testing {

// The answering instance's side of the device-key calls, as its service
// answers them for the one user it holds: each runs the poster installed in
// that user's context on its provider, then ensure answers with the
// provider's key and the context's device id, rotate with the provider's
// new key, the clears with nothing. A request for another user, or a
// failure of the poster, throws, which the service answers as an error.
// Every request is recorded in `requests` under its type's name, with the
// user id as its id.
class DeviceKeyServiceHandler {
 public:
  // Neither is owned; the context must hold a poster.
  DeviceKeyServiceHandler(GlobalContext& gctx, DeviceKeyProvider& provider);

  // Serves types 1, 3, 4 and 5 on `side` of the pipe, each request on a
  // worker thread of its own; this object must outlive the pipe's workers.
  void ServeOn(IpcPipe& pipe, IpcPipe::Side side);

  client::EnsureDeviceKeyRPCResponse handleEnsureDeviceKey(
      const std::shared_ptr<Context>& ctx, const client::EnsureDeviceKeyRPCRequest& request);
  client::RotateDeviceKeyRPCResponse handleRotateDeviceKey(
      const std::shared_ptr<Context>& ctx, const client::RotateDeviceKeyRPCRequest& request);
  client::ClearDeviceKeyCacheRPCResponse handleClearDeviceKeyCache(
      const std::shared_ptr<Context>& ctx, const client::ClearDeviceKeyCacheRPCRequest& request);
  client::ClearDeviceKeyLocalRPCResponse handleClearDeviceKeyLocal(
      const std::shared_ptr<Context>& ctx, const client::ClearDeviceKeyLocalRPCRequest& request);

  CallLog requests;

 private:
  // Records the request and checks that it names the held user.
  void accept(RpcType type, const std::string& uid);
  std::string serializedKey() const;

  GlobalContext& gctx_;
  DeviceKeyProvider& provider_;
};

}  // namespace jexobase::testing
