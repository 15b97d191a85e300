#include "ipc/rpc_secrets.h"

#include "zududur/cpp/wipers.h"

namespace jexobase {

using jexobox::util::WipeString;

namespace {

template <typename Arg>
void wipeChainToken(Arg& arg) noexcept {
  if (arg.has_sigchain_access_token())
    WipeString(arg.mutable_sigchain_access_token()->mutable_token());
}

}  // namespace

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

void WipeSecrets(client::UserChainState& state) noexcept {
  for (auto& entry : *state.mutable_puk_secrets()) WipeString(entry.second.mutable_seed());
  for (auto& entry : *state.mutable_escrow_device_keys()) WipeString(&entry.second);
}

void WipeSecrets(client::LoadUserRPCRequest& request) noexcept {
  if (request.has_arg()) wipeChainToken(*request.mutable_arg());
}

void WipeSecrets(client::LoadUserBatchRPCRequest& request) noexcept {
  for (auto& [uid, arg] : *request.mutable_args()) wipeChainToken(arg);
}

void WipeSecrets(client::UserLoaderDebugUserRPCRequest& request) noexcept {
  if (request.has_arg()) wipeChainToken(*request.mutable_arg());
}

void WipeSecrets(client::LoadUserRPCResponse& response) noexcept {
  WipeSecrets(*response.mutable_user());
}

void WipeSecrets(client::LoadUserBatchRPCResponse& response) noexcept {
  for (auto& entry : *response.mutable_resp()) WipeString(entry.second.mutable_payload());
}

}  // namespace jexobase
