#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "client/rpc_requests.pb.h"
#include "core/error_desc.h"
#include "devicekeys/device_key_provider.h"
#include "ipc/rpc_secrets.h"
#include "ipc/rpc_type.h"
#include "raradiver/v1/raradiver.pb.h"
#include "sigchain/i_user_loader.h"
#include "sigchain/ipc_peer_call.h"
#include "support/heartbeat_pump.h"
#include "support/ipc_pipe.h"
#include "support/test_user_context.h"

namespace jexobase {
class User;
}  // namespace jexobase

namespace jexobase::testing {

// The bytes of `key` as the service hands a device key to a peer (an
// EnsureDeviceKey answer, a device-key update): what tests compare keys by.
std::string DeviceKeyBytes(const DeviceKey& key);

// A library instance that keeps no device key and no user state of its own,
// as a peer process of the identity and device service sets up its user:
// the user's context gets the IPC device-key poster, the IPC user loader and
// a signature-chain inbox over the IPC inbox storage, all over the bundle
// on side A of a pipe, whose side B the service answers. Every call runs on
// a worker thread of its own while the test thread plays the hosts' main
// threads with `heartbeat`; a call the service leaves unanswered fails the
// test and then times out, so the test does not hang.
class PeerInstance {
 public:
  using Results = std::unordered_map<UserID, ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>>;

  // `pipe` is not owned and must outlive the peer; `heartbeat` is one beat
  // of every host involved (carrying this pipe's frames among them).
  PeerInstance(const std::string& uid, const std::string& hardware_id, IpcPipe& pipe,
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
  // SetInitUserArgs of the peer's user and hardware id with `access_token`
  // and `address`; for a guest (ephemeral) device when `ephemeral`.
  client::SetInitUserArgsRPCRequest InitArgs(const std::string& address,
                                             const std::string& access_token,
                                             bool ephemeral = false);
  // How a peer signs its user in at the service: SetInitUserArgs with
  // InitArgs, then EnsureDeviceKey.
  void SignIn(const std::string& address, const std::string& access_token, bool ephemeral = false);
  // The context's poster again: the service rotates the user's key and the
  // new one lands in `provider`.
  void RotateDeviceKey();
  // Any request of the caller's making, as a hostile peer sends it: the
  // answer, or the service's error thrown.
  template <RpcType Type, typename Response, typename Request>
  Response Call(const Request& request) {
    return onWorker([&] { return CallPeer<Type, Response>(ipc(), user.ctx, request); });
  }
  // The same left in flight, while the test drives the hosts. The copy
  // kept in flight is the peer's own, and its secrets (a token it claims
  // with) are wiped once the call is done, as the library wipes its own.
  template <RpcType Type, typename Response, typename Request>
  std::future<Response> StartCall(const Request& request) {
    return std::async(std::launch::async,
                      [this, in_flight = std::make_shared<WipedMessage<Request>>(request)] {
                        return CallPeer<Type, Response>(ipc(), user.ctx, in_flight->message);
                      });
  }
  std::shared_ptr<const User> LoadUser(const LoadUserArg& arg);
  // LoadUser on a worker thread of its own, left in flight: the test drives
  // the hosts meanwhile and reads the outcome from the future.
  std::future<std::shared_ptr<const User>> StartLoadUser(const LoadUserArg& arg);
  // Moves the peer's clock past every deadline and checks its calls: a call
  // the service never answers ends by its own timeout.
  void LetDeadlinesPass();
  Results LoadUserBatch(const std::unordered_map<UserID, LoadUserArg>& args);
  std::string DebugUser(const UserID& uid, const raradiver::v1::SigchainToken& token = {});
  client::SigchainInbox GetInbox();

  GlobalContext& gctx() { return user.gctx; }

  TestUserContext user;
  DeviceKeyProvider provider{nullptr};

 private:
  IPC& ipc() { return pipe_.a(); }

  // Runs `call` on a worker thread while pumping; returns its result or
  // rethrows its failure.
  template <typename Call>
  auto onWorker(Call call) -> decltype(call()) {
    std::future<decltype(call())> done = std::async(std::launch::async, std::move(call));
    awaitPumping(
        [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return done.get();
  }
  // Pumps until done() holds; when it does not while the clock stands
  // still, fails the test and lets the calls' deadlines pass
  // (HeartbeatPump::PumpUntilEnded).
  void awaitPumping(const std::function<bool()>& done);

  IpcPipe& pipe_;
  std::function<void()> heartbeat_;
};

}  // namespace jexobase::testing
