/*
 * Sends requests over one peer of a ServicePeerPipe for whatever user, token and address the test
 * names. Requests that need little more than a uid start from `naming`, user claims from `claim`.
 * The blocking moves go through `served`, which turns an exception into false or an empty answer;
 * the moves that return futures bypass it, so a refusal there comes out of get(). Squat,
 * SwitchKinds and SquatOnEach are built from Claim and TakeDeviceKey, and what the service sent to
 * this peer is read back from the pipe by peer id.
 */
#include "support/hostile_peer.h"

#include <exception>
#include <utility>

#include "ipc/rpc_type.h"
#include "support/freed_secret_watch.h"
#include "support/peer_instance.h"
#include "support/service_peer_pipe.h"

namespace jexobase::testing {

namespace {

// Sets the uid and nothing else, so a request with further fields, such as the one in NameUser, is
// completed by its caller.
template <typename Request>
Request naming(const std::string& uid) {
  Request request;
  request.set_uid(uid);
  return request;
}

// Whether `call` was served: a refusal throws.
template <typename Call>
bool served(const Call& call) {
  try {
    call();
    return true;
  } catch (const std::exception&) {
    // Whatever derives from std::exception counts as a refusal, whichever layer threw it; a failed
    // transport would look the same.
    return false;
  }
}

}  // namespace

// The peer id goes into the name, so id 7 gives "hostile-7", while the hardware id is shared by
// all hostile peers and matches the one `claim` sends.
HostilePeer::HostilePeer(ServicePeerPipe& pipe, std::uint64_t peer_id)
    : pipe_(pipe),
      peer_id_(peer_id),
      peer_(pipe.AddPeer(peer_id, "hostile-" + std::to_string(peer_id), "hw-hostile")) {}

client::SetInitUserArgsRPCRequest HostilePeer::claim(const std::string& uid,
                                                     const std::string& token,
                                                     const std::string& address,
                                                     ClaimMode mode) const {
  // The peer's own copies of what it claims.
  const testing_util::HostSide peer_side;
  client::SetInitUserArgsRPCRequest request;
  request.set_uid(uid);
  request.set_hardware_id("hw-hostile");
  request.set_access_token(token);
  request.set_address(address);
  request.set_device_name("squatter");
  request.set_is_ephemeral(mode.ephemeral);
  request.set_oneshot(mode.oneshot);
  return request;
}

bool HostilePeer::Claim(const std::string& uid, const std::string& token,
                        const std::string& address, ClaimMode mode) {
  // Built outside `served`, so only the call itself can turn into a false result.
  const client::SetInitUserArgsRPCRequest request = claim(uid, token, address, mode);
  return served([&] { peer_.SetInitUserArgs(request); });
}

std::future<void> HostilePeer::StartClaiming(const std::string& uid, const std::string& token,
                                             const std::string& address) {
  // The capture is evaluated on the calling thread, so the call has been started by the time this
  // returns and the new thread only waits for it. A future from std::async blocks in its
  // destructor, so dropping it waits for the answer.
  return std::async(
      std::launch::async,
      [answer = peer_.StartCall<RpcType::SetInitUserArgs, client::SetInitUserArgsRPCResponse>(
           claim(uid, token, address, {}))]() mutable { (void)answer.get(); });
}

std::future<void> HostilePeer::StartClaimingAndTaking(const std::string& uid,
                                                      const std::string& token,
                                                      const std::string& address) {
  // Both calls are started on the new thread, which uses `this`: the peer must outlive the task. A
  // refused claim throws from the first get(), so the device key is then not asked for, unlike in
  // Squat.
  return std::async(std::launch::async, [this, uid, request = claim(uid, token, address, {})] {
    (void)peer_.StartCall<RpcType::SetInitUserArgs, client::SetInitUserArgsRPCResponse>(request)
        .get();
    (void)StartTakingDeviceKey(uid).get();
  });
}

HostilePeer::DeviceKeyAnswer HostilePeer::TakeDeviceKey(const std::string& uid) {
  DeviceKeyAnswer answer;
  (void)served([&] {
    answer = peer_.Call<RpcType::EnsureDeviceKey, client::EnsureDeviceKeyRPCResponse>(
        naming<client::EnsureDeviceKeyRPCRequest>(uid));
  });
  return answer;
}

HostilePeer::DeviceKeyAnswer HostilePeer::Squat(const std::string& uid, const std::string& token,
                                                const std::string& address) {
  (void)Claim(uid, token, address);
  return TakeDeviceKey(uid);
}

HostilePeer::DeviceKeyAnswer HostilePeer::SwitchKinds(const std::string& uid,
                                                      const std::string& token,
                                                      const std::string& address,
                                                      const std::vector<ClaimMode>& kinds) {
  DeviceKeyAnswer last;
  for (const ClaimMode& kind : kinds) {
    (void)Claim(uid, token, address, kind);
    // A refused kind keeps the earlier answer: if the first of two kinds is served a key and the
    // second is not, the first key is returned. Empty `kinds` sends nothing and gives none.
    if (DeviceKeyAnswer answer = TakeDeviceKey(uid)) last = std::move(answer);
  }
  return last;
}

std::future<client::EnsureDeviceKeyRPCResponse> HostilePeer::StartTakingDeviceKey(
    const std::string& uid) {
  return peer_.StartCall<RpcType::EnsureDeviceKey, client::EnsureDeviceKeyRPCResponse>(
      naming<client::EnsureDeviceKeyRPCRequest>(uid));
}

bool HostilePeer::NameUser(const std::string& uid) {
  auto request = naming<client::LoadUserRPCRequest>(uid);
  // The uid is carried twice, in the request itself and in its nested argument.
  request.mutable_arg()->set_uid(uid);
  return served([&] { (void)peer_.Call<RpcType::LoadUser, client::LoadUserRPCResponse>(request); });
}

HostilePeer::InboxAnswer HostilePeer::TakeInbox(const std::string& uid) {
  InboxAnswer answer;
  (void)served([&] {
    // An unset inbox in a served response still gives an engaged answer holding an empty message;
    // only a refusal leaves none.
    answer = peer_
                 .Call<RpcType::LoadSigchainInbox, client::LoadSigchainInboxRPCResponse>(
                     naming<client::LoadSigchainInboxRPCRequest>(uid))
                 .inbox();
  });
  return answer;
}

bool HostilePeer::ClearDeviceKeyLocal(const std::string& uid) {
  return served([&] {
    (void)peer_.Call<RpcType::ClearDeviceKeyLocal, client::ClearDeviceKeyLocalRPCResponse>(
        naming<client::ClearDeviceKeyLocalRPCRequest>(uid));
  });
}

bool HostilePeer::ClearDeviceKeyCache(const std::string& uid) {
  return served([&] {
    (void)peer_.Call<RpcType::ClearDeviceKeyCache, client::ClearDeviceKeyCacheRPCResponse>(
        naming<client::ClearDeviceKeyCacheRPCRequest>(uid));
  });
}

std::size_t HostilePeer::SquatOnEach(const std::vector<std::string>& uids, const std::string& token,
                                     const std::string& address) {
  std::size_t served_keys = 0;
  for (const std::string& uid : uids) {
    // Tests whether an answer came, not what it holds: three uids with one refused give 2, and a
    // repeated uid counts each time it is served.
    if (Squat(uid, token, address)) ++served_keys;
  }
  return served_keys;
}

std::vector<client::UpdateDeviceKeyRPCRequest> HostilePeer::HeardDeviceKeys() const {
  return pipe_.RequestsTo<RpcType::UpdateDeviceKey, client::UpdateDeviceKeyRPCRequest>(peer_id_);
}

std::vector<client::UpdateAccessTokenRPCRequest> HostilePeer::HeardAccessTokens() const {
  return pipe_.RequestsTo<RpcType::UpdateAccessToken, client::UpdateAccessTokenRPCRequest>(
      peer_id_);
}

}  // namespace jexobase::testing
