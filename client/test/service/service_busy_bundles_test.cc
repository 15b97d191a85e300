// Bundles a hostile peer keeps busy, under fresh numbers, with claims its
// own server holds: however many, they make no room at a connected peer's
// cost when one more fresh number comes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "service/hostile_peer_service_fixture.h"
#include "service/service.h"
#include "support/hostile_peer.h"
#include "support/service_test_host.h"

namespace jexobase {
namespace {

using testing::HostileClaimMode;
using testing::HostilePeer;
using testing::kEvilAddress;
using testing::kForgedToken;

constexpr std::uint64_t kGuestPeer = 9;
const std::string kSecondAttackersToken = "forged-token-0001";

struct BusyBundles {
  const char* name;
  // Busy bundles made before and after the guest's, with the token of
  // each one's author.
  std::vector<std::string> before_guest;
  std::vector<std::string> after_guest;
  // How long the guest sends nothing before the fresh number comes: none
  // when the fresh number comes between the guest's requests.
  std::chrono::seconds guest_idle;
};

void PrintTo(const BusyBundles& busy, std::ostream* os) { *os << busy.name; }

// The tokens of `count` bundles, by `author`.
std::vector<std::string> by(const std::string& author, std::size_t count) {
  return std::vector<std::string>(count, author);
}

constexpr std::size_t kAllButOne = Service::kMaxPeerBundles - 1;

class ServiceBusyBundlesTest : public testing::HostilePeerServiceTest,
                               public ::testing::WithParamInterface<BusyBundles> {
 protected:
  // One claim of a made-up user at the hostile server, held there, under
  // a fresh number.
  void holdOne(const std::string& token) {
    const std::uint64_t number = next_number_++;
    (void)UnderWay(AddHostilePeer(number).StartClaiming("made-up-" + std::to_string(number),
                                                        token, kEvilAddress));
    ++held_;
  }
  bool allHeld() {
    return pipe.PumpUntil([&] { return evil.HeldRequestIDs().size() >= held_; });
  }

 private:
  std::uint64_t next_number_ = 100;
  std::size_t held_ = 0;
};

// A guest peer claims its user at its own server and is served its device
// key. The attackers' claims are held at that server, each under a fresh
// number, until all but one of the bound's bundles are busy; the guest
// sends nothing for a while, or is between requests. One more fresh
// number's claim is taken in, and the guest is still served its device
// from its own shadow.
TEST_P(ServiceBusyBundlesTest, BusyBundlesMakeNoRoomAtAConnectedGuestsCost) {
  ASSERT_TRUE(host.InitAndSignIn());
  host.UseManualClock();
  evil.HoldAnswersTo(kForgedToken);
  evil.HoldAnswersTo(kSecondAttackersToken);
  for (const std::string& token : GetParam().before_guest) holdOne(token);
  ASSERT_TRUE(allHeld());

  HostilePeer& guest = AddHostilePeer(kGuestPeer);
  const HostilePeer::DeviceKeyAnswer first =
      guest.SwitchKinds("carol", "carol-token", kEvilAddress, {HostileClaimMode{.ephemeral = true}});
  ASSERT_TRUE(first) << "no device key served to the guest";

  for (const std::string& token : GetParam().after_guest) holdOne(token);
  ASSERT_TRUE(allHeld());
  host.clock().Advance(GetParam().guest_idle);
  holdOne(kForgedToken);
  ASSERT_TRUE(allHeld()) << "the fresh number's claim was not taken in";

  const HostilePeer::DeviceKeyAnswer again = guest.TakeDeviceKey("carol");
  ASSERT_TRUE(again) << "the connected guest lost its place to a fresh number";
  EXPECT_EQ(again->device_id(), first->device_id());
}

INSTANTIATE_TEST_SUITE_P(
    Attackers, ServiceBusyBundlesTest,
    ::testing::Values(
        BusyBundles{"OneHoldsAllButOneGuestFirstAndIdle", {}, by(kForgedToken, kAllButOne),
                    std::chrono::seconds(5)},
        BusyBundles{"OneHoldsAllButOneGuestFirstBetweenRequests", {}, by(kForgedToken, kAllButOne),
                    std::chrono::seconds(0)},
        BusyBundles{"OneHoldsAllButOneGuestLast", by(kForgedToken, kAllButOne), {},
                    std::chrono::seconds(5)},
        BusyBundles{"TwoHoldTheirShareEachSideOfTheGuest", by(kForgedToken, kAllButOne / 2),
                    by(kSecondAttackersToken, kAllButOne - kAllButOne / 2),
                    std::chrono::seconds(5)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
