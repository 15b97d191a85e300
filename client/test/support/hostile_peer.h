#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "client/rpc_requests.pb.h"

namespace jexobase::testing {

class PeerInstance;
class ServicePeerPipe;

// The address of a hostile peer's own key server, which accepts any token.
inline const std::string kEvilAddress = "https://evil.test";

// How a hostile peer's claim asks for its user: an ephemeral (guest)
// device, or the one-shot mode that borrows the user's escrow device.
struct HostileClaimMode {
  bool ephemeral = false;
  bool oneshot = false;
};

// A peer instance of the service's host that plays the attacker: it names
// any user, token and key-server address; squats on a user before the
// genuine peer comes; names the service's user before its sign-in, while it
// runs or after it failed; and stays on to hear what the service tells it
// once the next user signs in. Its frames go the host's way, through the
// pipe, beside the genuine peers'. A refusal is an answer too: each move
// says whether the service served it.
class HostilePeer {
 public:
  using DeviceKeyAnswer = std::optional<client::EnsureDeviceKeyRPCResponse>;
  using InboxAnswer = std::optional<client::SigchainInbox>;

  // A peer of `pipe` (not owned; it outlives this one) known to the host as
  // `peer_id`; it has sent nothing yet.
  HostilePeer(ServicePeerPipe& pipe, std::uint64_t peer_id);

  using ClaimMode = HostileClaimMode;

  // SetInitUserArgs for `uid` with `token` at `address`: true when served.
  bool Claim(const std::string& uid, const std::string& token, const std::string& address,
             ClaimMode mode = {});
  // EnsureDeviceKey for `uid`: the service's answer, none when refused.
  DeviceKeyAnswer TakeDeviceKey(const std::string& uid);
  // Claims `uid` as each kind of `kinds` in turn, asking for the device key
  // after each claim, as a peer that switches kinds (the facade's guest
  // retry) does: the last device key served, none when none was.
  DeviceKeyAnswer SwitchKinds(const std::string& uid, const std::string& token,
                              const std::string& address, const std::vector<ClaimMode>& kinds);
  // Claim, then TakeDeviceKey whatever became of the claim.
  DeviceKeyAnswer Squat(const std::string& uid, const std::string& token,
                        const std::string& address);
  // TakeDeviceKey left in flight, to race a sign-in the test drives; a
  // refusal is the future's exception.
  std::future<client::EnsureDeviceKeyRPCResponse> StartTakingDeviceKey(const std::string& uid);
  // Claim left in flight: its future is ready once answered, a refusal its
  // exception.
  std::future<void> StartClaiming(const std::string& uid, const std::string& token,
                                  const std::string& address);
  // Claim, then TakeDeviceKey, left in flight likewise, the second sent once
  // the first is answered.
  std::future<void> StartClaimingAndTaking(const std::string& uid, const std::string& token,
                                           const std::string& address);
  // One LoadUser naming `uid`, and loading it, as a peer that then waits
  // for the next user: true when served.
  bool NameUser(const std::string& uid);
  // LoadSigchainInbox naming `uid`: the inbox served, none when refused.
  InboxAnswer TakeInbox(const std::string& uid);
  // ClearDeviceKeyLocal naming `uid`: true when served.
  bool ClearDeviceKeyLocal(const std::string& uid);
  // ClearDeviceKeyCache naming `uid`: true when served.
  bool ClearDeviceKeyCache(const std::string& uid);
  // Squat on each of `uids` in turn, as a peer that names made-up users
  // at a server of its own does: how many device keys it was served.
  std::size_t SquatOnEach(const std::vector<std::string>& uids, const std::string& token,
                          const std::string& address);

  // What the service sent this peer of its user's secrets so far.
  std::vector<client::UpdateDeviceKeyRPCRequest> HeardDeviceKeys() const;
  std::vector<client::UpdateAccessTokenRPCRequest> HeardAccessTokens() const;

 private:
  client::SetInitUserArgsRPCRequest claim(const std::string& uid, const std::string& token,
                                          const std::string& address, ClaimMode mode) const;

  ServicePeerPipe& pipe_;
  std::uint64_t peer_id_;
  PeerInstance& peer_;
};

}  // namespace jexobase::testing
