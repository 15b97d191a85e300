// The identity service of one host over many rounds of peers that come and
// go: one-frame peers under fresh numbers, the service's own user's peer
// under a reused number, one user's two peers sharing a shadow whose owner
// goes first while the member renews the token, a guest's peer, and a
// hostile peer that names more made-up users at its own server than a peer
// may keep shadows of. Each round ends with every peer gone, the service's
// clock moved past the idle bound, and a service restart. After each round
// (N, then 4N more) everything the peers made is given back: bundles,
// shadows, proofs, threads, open descriptors, cache files and secret-store
// records are where the first round left them; and the member's request
// and an idle Heartbeat cost the host as many calls as in the first round.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "service/service.h"
#include "service/service_handler.h"
#include "support/file_backed_service_host.h"
#include "support/hostile_peer.h"
#include "support/peer_instance.h"
#include "support/service_holdings.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/thread_count.h"
#include "support/unrooted_user.h"

namespace jexobase::testing {
namespace {

constexpr std::uint64_t kServiceUserPeer = 7;
constexpr std::uint64_t kSharedOwnerPeer = 8;
constexpr std::uint64_t kHostilePeer = 9;
constexpr int kRounds = 1;
const UserID kBob{"bob"};
const UserID kCarol{"carol"};

// What the peers may leave behind; equal after every round.
using Held = ServiceHoldings;

// The host calls of one step: its secret store's and key servers' (through
// its web service).
struct HostCalls {
  std::size_t store;
  std::size_t web;
  bool operator==(const HostCalls&) const = default;
};

void PrintTo(const HostCalls& calls, std::ostream* out) {
  *out << calls.store << " store calls, " << calls.web << " web requests";
}

// What one round's steps cost the host, the first round's in every later one.
struct RoundCost {
  HostCalls member_request;
  HostCalls idle_heartbeat;
  bool operator==(const RoundCost&) const = default;
};

void PrintTo(const RoundCost& cost, std::ostream* out) {
  *out << "the member's request: ";
  PrintTo(cost.member_request, out);
  *out << "; an idle Heartbeat: ";
  PrintTo(cost.idle_heartbeat, out);
}

class PeerSoakScenarioTest : public ::testing::Test, protected FileBackedServiceHost {
 protected:
  PeerSoakScenarioTest() {
    ServeUnrootedUser(server_.StoreChains(), ServiceTestHost::kUID);
    server_.ExpectAccessToken(ServiceTestHost::kUID, ServiceTestHost::kAccessToken);
    newHost();
    pipe_ = std::make_unique<ServicePeerPipe>(*host_);
  }

  void startService() {
    ASSERT_TRUE(host_->InitAndSignIn());
    host_->UseManualClock();
  }

  const std::string& address() const { return server_.Address(); }

  // One round of peers, ended by the bound and a restart.
  void round(int r) {
    SCOPED_TRACE("round " + std::to_string(r));
    // Peers that send one frame naming the service's user, and go.
    for (int k = 0; k < 3; ++k) {
      const std::uint64_t fresh = next_fresh_++;
      EXPECT_FALSE(HostilePeer(*pipe_, fresh).NameUser(ServiceTestHost::kUID));
      pipe_->RemovePeer(fresh);
    }
    // The service's own user's peer, under the number it had before.
    pipe_->AddPeer(kServiceUserPeer, ServiceTestHost::kUID, "hw-peer-7")
        .SignIn(address(), ServiceTestHost::kAccessToken);
    pipe_->RemovePeer(kServiceUserPeer);

    // Bob's two peers share a shadow; its owner goes first, and the member
    // hands in the renewed token once the owner's bundle is gone.
    const std::string token = "bob-token-" + std::to_string(r);
    server_.ExpectAccessToken(kBob, token);
    pipe_->AddPeer(kSharedOwnerPeer, kBob, "hw-bob-owner").SignIn(address(), token);
    const std::uint64_t member_id = next_fresh_++;
    PeerInstance& member = pipe_->AddPeer(member_id, kBob, "hw-bob-member");
    member.SignIn(address(), token);
    pipe_->RemovePeer(kSharedOwnerPeer);
    // The member stays busy while the owner's bundle reaches the bound.
    host_->clock().Advance(Service::kPeerIdleBound / 2);
    (void)member.GetInbox();
    host_->clock().Advance(Service::kPeerIdleBound / 2);
    pipe_->Heartbeat();
    EXPECT_EQ(host_->impl().PeerBundleCount(), 1u);
    EXPECT_EQ(host_->impl().ShadowCount(), 1u);
    const std::string renewed = "bob-renewed-" + std::to_string(r);
    server_.ExpectAccessToken(kBob, renewed);
    member.SetInitUserArgs(member.InitArgs(address(), renewed));
    cost_.member_request = callsOf([&] { member.EnsureDeviceKey(); });
    pipe_->RemovePeer(member_id);

    // A guest's peer under a fresh number: its device is this service
    // life's alone.
    const std::uint64_t guest_id = next_fresh_++;
    PeerInstance& guest = pipe_->AddPeer(guest_id, kCarol, "hw-guest");
    server_.ExpectAccessToken(kCarol, "carol-token");
    client::SetInitUserArgsRPCRequest guest_args = guest.InitArgs(address(), "carol-token");
    guest_args.set_is_ephemeral(true);
    guest.SetInitUserArgs(guest_args);
    guest.EnsureDeviceKey();
    pipe_->RemovePeer(guest_id);

    // A hostile peer names more made-up users than it may keep shadows of,
    // the last two of them with a device and its database.
    const std::size_t others = host_->impl().ShadowCount();
    HostilePeer hostile(*pipe_, kHostilePeer);
    for (std::size_t i = 0; i < ServiceHandler::kMaxShadowsPerPeer; ++i) {
      (void)hostile.Claim("made-up-" + std::to_string(i), "forged-token", kEvilAddress);
    }
    (void)hostile.SquatOnEach({"made-up-complete-0", "made-up-complete-1"}, "forged-token",
                              kEvilAddress);
    EXPECT_EQ(host_->impl().ShadowCount(), others + ServiceHandler::kMaxShadowsPerPeer);
    pipe_->RemovePeer(kHostilePeer);

    idlePastTheBound();
    EXPECT_EQ(host_->impl().PeerBundleCount(), 0u);
    EXPECT_EQ(host_->impl().ShadowCount(), 0u);
    EXPECT_EQ(host_->impl().ProvenPeerCount(), 0u);
    host_->service().Uninit();
    startService();
    cost_.idle_heartbeat = callsOf([&] { pipe_->Heartbeat(); });
  }

  HostCalls callsOf(const std::function<void()>& step) {
    const HostCalls before = hostCalls();
    step();
    const HostCalls after = hostCalls();
    return {after.store - before.store, after.web - before.web};
  }
  HostCalls hostCalls() { return {host_->secrets().calls(), host_->web().HTTPRequests().size()}; }

  void idlePastTheBound() { EXPECT_TRUE(pipe_->IdlePastTheBound()); }

  Held held() { return HoldingsOf(*host_); }

  // Threads leave the kernel's list a little after their join: the pump
  // turns until the counts settle at `baseline`.
  void expectAtBaseline(const Held& baseline, const std::string& when) {
    SCOPED_TRACE(when);
    (void)pipe_->PumpUntil([&] { return held() == baseline; });
    EXPECT_EQ(held(), baseline);
  }

  std::unique_ptr<ServicePeerPipe> pipe_;
  std::uint64_t next_fresh_ = 1000;
  // The round's, as it runs.
  RoundCost cost_{};
};

TEST_F(PeerSoakScenarioTest, WhatThePeersMadeIsGivenBackAfterEveryRound) {
  startService();
  // The first round leaves what every later one finds: the service's and
  // the persistent shadows' stored devices, and the pools' threads.
  round(0);
  const Held baseline = SettledHoldingsOf(*host_);
  EXPECT_EQ(baseline.bundles, 0u);
  EXPECT_EQ(baseline.shadows, 0u);
  std::optional<RoundCost> first;
  int r = 1;
  for (const int rounds : {kRounds, 4 * kRounds}) {
    for (int i = 0; i < rounds; ++i, ++r) {
      round(r);
      expectAtBaseline(baseline, "after round " + std::to_string(r));
      if (!first) first = cost_;
      EXPECT_EQ(cost_, *first) << "round " << r << " cost the host more than round 1";
    }
  }
}

}  // namespace
}  // namespace jexobase::testing
