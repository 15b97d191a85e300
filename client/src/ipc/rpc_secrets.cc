#include "ipc/rpc_secrets.h"

#include "zududur/cpp/wipers.h"

namespace jexobase {

using jexobox::util::WipeString;

void WipeSecrets(client::SetInitUserArgsRPCRequest& request) noexcept {
  WipeString(request.mutable_access_token());
}

void WipeSecrets(client::UpdateAccessTokenRPCRequest& request) noexcept {
  WipeString(request.mutable_access_token());
}

void WipeSecrets(client::EnsureDeviceKeyRPCResponse& response) noexcept {
  WipeString(response.mutable_device_key());
}

void WipeSecrets(client::RotateDeviceKeyRPCResponse& response) noexcept {
  WipeString(response.mutable_device_key());
}

void WipeSecrets(client::UpdateDeviceKeyRPCRequest& request) noexcept {
  WipeString(request.mutable_device_key());
}

}  // namespace jexobase
