#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "client/rpc_requests.pb.h"
#include "core/error_desc.h"
#include "devicekeys/device_key_provider.h"
#include "raradiver/v1/raradiver.pb.h"
#include "sigchain/i_user_loader.h"
#include "support/heartbeat_pump.h"
#include "support/test_user_context.h"

namespace jexobase {
class IPC;
class User;
}  // namespace jexobase

namespace jexobase::testing {

// A library instance that keeps no device key and no user state of its own,
// as a peer process of the identity and device service sets up its user:
// the user's context gets the IPC device-key poster, the IPC user loader and
// a signature-chain inbox over the IPC inbox storage, all over the peer's
// bundle for the service. Every call runs on a worker thread of its own
// while the test thread plays the hosts' main threads with `heartbeat`.
class PeerInstance {
 public:
  using Results =
      std::unordered_map<UserID, ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>>;

  // `ipc` is not owned and must outlive the peer; `heartbeat` is one beat
  // of every host involved (carrying frames, running queued host tasks).
  PeerInstance(const std::string& uid, const std::string& hardware_id, IPC& ipc,
               std::function<void()> heartbeat);
  ~PeerInstance();
  PeerInstance(const PeerInstance&) = delete;
  PeerInstance& operator=(const PeerInstance&) = delete;

  // Sends SetInitUserArgs (which no component of the peer sends itself) and
  // waits for the answer.
  void SetInitUserArgs(const client::SetInitUserArgsRPCRequest& request);
  // The context's poster, so the key and device id the service answers
  // land in `provider` and the context.
  void EnsureDeviceKey();
  std::shared_ptr<const User> LoadUser(const LoadUserArg& arg);
  Results LoadUserBatch(const std::unordered_map<UserID, LoadUserArg>& args);
  std::string DebugUser(const UserID& uid, const raradiver::v1::SigchainToken& token = {});
  client::SigchainInbox GetInbox();

  // Runs `call` on a worker thread while pumping; returns its result or
  // rethrows its failure.
  template <typename Call>
  auto OnWorker(Call call) -> decltype(call()) {
    using Result = decltype(call());
    if constexpr (std::is_void_v<Result>) {
      HeartbeatPump(heartbeat_).RunWhilePumping(call);
    } else {
      std::optional<Result> result;
      HeartbeatPump(heartbeat_).RunWhilePumping([&] { result.emplace(call()); });
      return std::move(*result);
    }
  }

  IPC& ipc() { return ipc_; }
  GlobalContext& gctx() { return user.gctx; }
  const std::shared_ptr<Context>& ctx() const { return user.ctx; }

  TestUserContext user;
  DeviceKeyProvider provider{nullptr};

 private:
  IPC& ipc_;
  std::function<void()> heartbeat_;
};

}  // namespace jexobase::testing
