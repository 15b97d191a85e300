#pragma once

#include <utility>

#include "client/rpc_requests.pb.h"

namespace jexobase {

// Wipes the secret fields of a typed request or answer of the local RPC
// before the message is freed: the access tokens, device keys and
// per-user-key seeds that some of them carry. Messages of every other type
// hold no secret.
template <typename Message>
void WipeSecrets(Message&) noexcept {}
void WipeSecrets(client::SetInitUserArgsRPCRequest& request) noexcept;
void WipeSecrets(client::UpdateAccessTokenRPCRequest& request) noexcept;
void WipeSecrets(client::EnsureDeviceKeyRPCResponse& response) noexcept;
void WipeSecrets(client::RotateDeviceKeyRPCResponse& response) noexcept;
void WipeSecrets(client::UpdateDeviceKeyRPCRequest& request) noexcept;
// A loaded user's state carries the per-user-key seeds this device opened
// and, for an escrow admin, the escrowed device keys. The one wipe of a
// state's secrets, wherever the state is held.
void WipeSecrets(client::UserChainState& state) noexcept;
// A load request carries the chain access token that another user handed
// this one (a meeting's, an e-mail sender's or recipient's).
void WipeSecrets(client::LoadUserRPCRequest& request) noexcept;
void WipeSecrets(client::LoadUserBatchRPCRequest& request) noexcept;
void WipeSecrets(client::UserLoaderDebugUserRPCRequest& request) noexcept;
void WipeSecrets(client::LoadUserRPCResponse& response) noexcept;
// Each entry's payload is a serialised LoadUserRPCResponse or an error.
void WipeSecrets(client::LoadUserBatchRPCResponse& response) noexcept;

// Wipes the secrets of a message when it goes out of scope, on every path
// out.
template <typename Message>
struct SecretsWiper {
  Message* message;
  ~SecretsWiper() { WipeSecrets(*message); }
};

// A copy of a request or answer whose secrets are wiped on every way out of
// its scope, also when the task holding it is dropped unrun.
template <typename Message>
class WipedMessage {
 public:
  explicit WipedMessage(Message message) : message(std::move(message)) {}
  ~WipedMessage() { WipeSecrets(message); }
  WipedMessage(const WipedMessage&) = delete;
  WipedMessage& operator=(const WipedMessage&) = delete;

  Message message;
};

}  // namespace jexobase
