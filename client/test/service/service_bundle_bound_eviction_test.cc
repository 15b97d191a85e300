// The service keeps at most a bound of peers' bundles; a frame under a fresh
// number past it releases the bundle idle longest, with its proof and the
// shadows only it used. Fresh numbers cost a hostile peer nothing: these rows
// hold what that bound, shared by every peer, lets one of them do to another.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/service.h"
#include "service/service_handler.h"
#include "support/file_backed_service_host.h"
#include "support/hostile_peer.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"

namespace jexobase::testing {
namespace {

constexpr std::uint64_t kGuestPeer = 9;

class ServiceBundleBoundEvictionTest : public ::testing::Test, protected FileBackedServiceHost {
 protected:
  ServiceBundleBoundEvictionTest() {
    newHost();
    pipe_ = std::make_unique<ServicePeerPipe>(*host_);
  }
  void SetUp() override {
    ASSERT_TRUE(host_->InitAndSignIn());
    host_->UseManualClock();
  }

  std::unique_ptr<ServicePeerPipe> pipe_;
};

// A genuine guest peer claims its user and is served its device key; it stays
// connected, idle for a few seconds, far inside the idle bound, and is the
// one idle longest. Another peer sends one guest claim under each of as many
// fresh numbers as the bound holds, a second apart: the room the last one
// needs is taken from the other peer's own newest bundle, and the guest keeps
// its bundle, its shadow and its guest device's record.
TEST_F(ServiceBundleBoundEvictionTest,
       AnotherPeersFreshNumbersDoNotEvictAConnectedGuestWithinTheIdleBound) {
  const HostileClaimMode guest_mode{.ephemeral = true};
  HostilePeer guest(*pipe_, kGuestPeer);
  const std::vector<std::string> before = secrets_.Keys();
  const HostilePeer::DeviceKeyAnswer first =
      guest.SwitchKinds("carol", "carol-token", kEvilAddress, {guest_mode});
  ASSERT_TRUE(first) << "no device key served";
  std::vector<std::string> own;
  for (const std::string& key : secrets_.Keys()) {
    if (std::find(before.begin(), before.end(), key) == before.end()) own.push_back(key);
  }
  ASSERT_FALSE(own.empty());

  for (std::size_t i = 0; i < Service::kMaxPeerBundles; ++i) {
    host_->clock().Advance(std::chrono::seconds(1));
    const std::uint64_t number = 1000 + i;
    HostilePeer other(*pipe_, number);
    ASSERT_TRUE(
        other.SwitchKinds("guest-" + std::to_string(i), "token", kEvilAddress, {guest_mode}))
        << i;
  }

  const std::vector<std::string> after = secrets_.Keys();
  for (const std::string& key : own) {
    EXPECT_NE(std::find(after.begin(), after.end(), key), after.end())
        << key << " of the connected guest was removed";
  }
  EXPECT_TRUE(guest.ClearDeviceKeyCache("carol")) << "the connected guest was refused";
  const HostilePeer::DeviceKeyAnswer again = guest.TakeDeviceKey("carol");
  ASSERT_TRUE(again) << "the connected guest was refused its device key";
  EXPECT_EQ(again->device_id(), first->device_id());
}

// Other peers, within the bound of bundles and of each one's shadows, hold
// more live guest devices than the list of guest keys trims at. Each guest
// record goes with its shadow; none goes while its shadow lives, the
// connected guest's, listed first, included.
TEST_F(ServiceBundleBoundEvictionTest, OtherPeersLiveGuestsRemoveNoConnectedGuestsRecord) {
  const HostileClaimMode guest_mode{.ephemeral = true};
  HostilePeer guest(*pipe_, kGuestPeer);
  const HostilePeer::DeviceKeyAnswer first =
      guest.SwitchKinds("carol", "carol-token", kEvilAddress, {guest_mode});
  ASSERT_TRUE(first) << "no device key served";
  pipe_->Heartbeat();

  // More live guests than the 50 a list of guest keys holds before a trim.
  constexpr std::size_t kOthers = 13;
  std::vector<std::unique_ptr<HostilePeer>> others;
  for (std::size_t p = 0; p < kOthers; ++p) {
    others.push_back(std::make_unique<HostilePeer>(*pipe_, 1000 + p));
    for (std::size_t k = 0; k < ServiceHandler::kMaxShadowsPerPeer; ++k) {
      const std::string uid = "guest-" + std::to_string(p) + "-" + std::to_string(k);
      ASSERT_TRUE(others.back()->SwitchKinds(uid, "token", kEvilAddress, {guest_mode})) << uid;
    }
    pipe_->Heartbeat();
  }
  ASSERT_EQ(host_->impl().PeerBundleCount(), kOthers + 1);

  EXPECT_TRUE(guest.ClearDeviceKeyCache("carol")) << "the connected guest was refused";
  const HostilePeer::DeviceKeyAnswer again = guest.TakeDeviceKey("carol");
  ASSERT_TRUE(again) << "the connected guest was refused its device key";
  EXPECT_EQ(again->device_id(), first->device_id());
}

}  // namespace
}  // namespace jexobase::testing
