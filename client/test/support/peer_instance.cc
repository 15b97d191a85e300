#include "support/peer_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "devicekeys/phase2_ipc_device_key_poster.h"
#include "ipc/ipc.h"
#include "sigchain/ipc_peer_call.h"
#include "sigchain/ipc_sigchain_inbox_storage.h"
#include "sigchain/ipc_user_loader.h"
#include "sigchain/sigchain_inbox.h"
#include "support/freed_secret_watch.h"

namespace jexobase::testing {

namespace {
// Longer than the time-out of every call a peer makes.
constexpr std::chrono::seconds kPastEveryDeadline(11);
}  // namespace

std::string DeviceKeyBytes(const DeviceKey& key) {
  const std::vector<std::uint8_t> bytes = key.Serialize();
  return std::string(bytes.begin(), bytes.end());
}

PeerInstance::PeerInstance(const std::string& uid, const std::string& hardware_id, IpcPipe& pipe,
                           std::function<void()> heartbeat)
    : user(uid), pipe_(pipe), heartbeat_(std::move(heartbeat)) {
  user.gctx.setHardwareID(hardware_id);
  user.gctx.setDeviceKeyPoster(std::make_unique<Phase2IPCDeviceKeyPoster>(&user.gctx, &ipc()));
  user.gctx.setUserLoader(std::make_unique<IPCUserLoader>(&user.gctx, &ipc()));
  user.gctx.setSigchainInbox(std::make_unique<SigchainInbox>(
      &user.gctx, std::make_unique<IPCSigchainInboxStorage>(&user.gctx, &ipc())));
}

PeerInstance::~PeerInstance() { user.gctx.Shutdown(user.ctx); }

void PeerInstance::awaitPumping(const std::function<bool()>& done) {
  HeartbeatPump pump(heartbeat_, {&pipe_.clock()});
  pump.PumpUntilEnded(done);
  pump.Pump();
}

void PeerInstance::SetInitUserArgs(const client::SetInitUserArgsRPCRequest& request) {
  onWorker([&] {
    CallPeer<RpcType::SetInitUserArgs, client::SetInitUserArgsRPCResponse>(ipc(), user.ctx,
                                                                           request);
  });
}

void PeerInstance::EnsureDeviceKey() {
  onWorker([&] { user.gctx.GetDeviceKeyPoster()->EnsureDeviceKey(user.ctx, provider, {}); });
}

client::SetInitUserArgsRPCRequest PeerInstance::InitArgs(const std::string& address,
                                                         const std::string& access_token,
                                                         bool ephemeral) {
  // The peer's own copies of what it signs in with.
  const testing_util::HostSide peer_side;
  client::SetInitUserArgsRPCRequest request;
  request.set_uid(user.gctx.GetUID());
  request.set_hardware_id(user.gctx.GetHardwareID());
  request.set_access_token(access_token);
  request.set_address(address);
  request.set_device_name("peer of " + user.gctx.GetUID());
  request.set_is_ephemeral(ephemeral);
  return request;
}

void PeerInstance::SignIn(const std::string& address, const std::string& access_token,
                          bool ephemeral) {
  SetInitUserArgs(InitArgs(address, access_token, ephemeral));
  EnsureDeviceKey();
}

void PeerInstance::RotateDeviceKey() {
  onWorker([&] { user.gctx.GetDeviceKeyPoster()->RotateDeviceKey(user.ctx, provider); });
}

std::shared_ptr<const User> PeerInstance::LoadUser(const LoadUserArg& arg) {
  return onWorker([&] { return user.gctx.GetUserLoader()->LoadUser(user.ctx, arg); });
}

std::future<std::shared_ptr<const User>> PeerInstance::StartLoadUser(const LoadUserArg& arg) {
  return std::async(std::launch::async,
                    [this, arg] { return user.gctx.GetUserLoader()->LoadUser(user.ctx, arg); });
}

void PeerInstance::LetDeadlinesPass() { pipe_.AdvanceAndHeartbeat(kPastEveryDeadline); }

PeerInstance::Results PeerInstance::LoadUserBatch(
    const std::unordered_map<UserID, LoadUserArg>& args) {
  return onWorker([&] { return user.gctx.GetUserLoader()->LoadUserBatch(user.ctx, args); });
}

std::string PeerInstance::DebugUser(const UserID& uid, const raradiver::v1::SigchainToken& token) {
  return onWorker([&] { return user.gctx.GetUserLoader()->DebugUser(user.ctx, uid, token); });
}

client::SigchainInbox PeerInstance::GetInbox() {
  return onWorker([&] { return user.gctx.GetSigchainInbox()->GetInbox(user.ctx); });
}

}  // namespace jexobase::testing
