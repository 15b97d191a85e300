// A peer whose claim of bob was refused (a forged token) claims him again
// with his own token while a genuine peer of bob holds a shadow of him. The
// refused shadow, now accepted, is served as an accepted claim is from the
// start: it shares the genuine peer's device, and no second device of bob
// reaches the key server.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <ostream>
#include <string>

#include "client/rpc_requests.pb.h"
#include "service/hostile_peer_service_fixture.h"
#include "support/fake_key_server.h"
#include "support/hostile_peer.h"
#include "support/second_user.h"
#include "support/service_test_host.h"

namespace jexobase {
namespace {

using testing::HostilePeer;
using testing::kBob;
using testing::kBobToken;
using testing::kForgedToken;

constexpr std::uint64_t kGenuinePeer = 7;
constexpr std::uint64_t kRefusedPeer = 8;

// When the genuine peer signs in, against the refused peer's moves.
enum class GenuinePeer {
  // Before the forged claim.
  kUpBefore,
  // Between the forged claim and the claim with bob's own token.
  kUpAfter,
  // Its device's post is under way at the claim with bob's own token.
  kSigningInAtTheReclaim,
  // Claimed before the claim with bob's own token; both peers then ask for
  // their device at once, the genuine peer's post still under way.
  kPostingTogether,
};

struct ReclaimCase {
  const char* name;
  GenuinePeer genuine;
  bool guest;
};

void PrintTo(const ReclaimCase& row, std::ostream* os) { *os << row.name; }

class ServiceReclaimedShadowTest : public testing::HostilePeerServiceTest,
                                   public ::testing::WithParamInterface<ReclaimCase> {};

TEST_P(ServiceReclaimedShadowTest, ARefusedShadowClaimedWithTheUsersTokenSharesTheGenuineDevice) {
  host.RecordLines();
  ASSERT_TRUE(host.InitAndSignIn());
  const HostilePeer::ClaimMode mode{.ephemeral = GetParam().guest};
  HostilePeer& genuine = AddHostilePeer(kGenuinePeer);
  HostilePeer& refused = AddHostilePeer(kRefusedPeer);
  HostilePeer::DeviceKeyAnswer genuine_key;
  const auto genuineSignsIn = [&] {
    ASSERT_TRUE(genuine.Claim(kBob, kBobToken, genuineAddress(), mode));
    genuine_key = genuine.TakeDeviceKey(kBob);
    ASSERT_TRUE(genuine_key) << "the genuine peer was not served";
  };

  if (GetParam().genuine == GenuinePeer::kUpBefore) genuineSignsIn();
  (void)refused.Claim(kBob, kForgedToken, genuineAddress(), mode);
  if (GetParam().genuine == GenuinePeer::kUpAfter) genuineSignsIn();
  if (GetParam().genuine == GenuinePeer::kSigningInAtTheReclaim) {
    ASSERT_TRUE(genuine.Claim(kBob, kBobToken, genuineAddress(), mode));
    host.server().HoldAnswers("deviceKey");
    std::future<client::EnsureDeviceKeyRPCResponse>& posting =
        UnderWay(genuine.StartTakingDeviceKey(kBob));
    ASSERT_TRUE(pipe.PumpUntil([&] { return !host.server().HeldRequestIDs().empty(); }));
    ASSERT_TRUE(refused.Claim(kBob, kBobToken, genuineAddress(), mode));
    host.server().HoldAnswers("deviceKey", false);
    (void)host.server().ReleaseHeld();
    ASSERT_TRUE(pipe.PumpUntil(
        [&] { return posting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    genuine_key = posting.get();
  } else if (GetParam().genuine == GenuinePeer::kPostingTogether) {
    ASSERT_TRUE(genuine.Claim(kBob, kBobToken, genuineAddress(), mode));
    ASSERT_TRUE(refused.Claim(kBob, kBobToken, genuineAddress(), mode));
    host.server().HoldAnswers("deviceKey");
    std::future<client::EnsureDeviceKeyRPCResponse>& posting =
        UnderWay(genuine.StartTakingDeviceKey(kBob));
    ASSERT_TRUE(pipe.PumpUntil([&] { return !host.server().HeldRequestIDs().empty(); }));
    const std::size_t served = host.Lines("ServiceHandler", "GetUserGCtx").size();
    std::future<client::EnsureDeviceKeyRPCResponse>& second =
        UnderWay(refused.StartTakingDeviceKey(kBob));
    // Once the second request has its context, it has decided whether to
    // share the device under way or post one of its own.
    ASSERT_TRUE(pipe.PumpUntil(
        [&] { return host.Lines("ServiceHandler", "GetUserGCtx").size() > served; }));
    const auto ready = [](const auto& call) {
      return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    host.server().HoldAnswers("deviceKey", false);
    (void)host.server().ReleaseHeld();
    ASSERT_TRUE(pipe.PumpUntil([&] { return ready(posting) && ready(second); }));
    genuine_key = posting.get();
    (void)second.get();
  } else {
    ASSERT_TRUE(refused.Claim(kBob, kBobToken, genuineAddress(), mode));
  }

  const HostilePeer::DeviceKeyAnswer taken = refused.TakeDeviceKey(kBob);
  ASSERT_TRUE(taken) << "the claim with bob's own token was not served";
  EXPECT_EQ(devicesPostedFor(kBob), 1u) << "a second device of bob was posted";
  EXPECT_TRUE(taken->device_key() == genuine_key->device_key())
      << "the reclaimed shadow does not share the genuine peer's device";
}

INSTANTIATE_TEST_SUITE_P(
    WhenTheGenuinePeerSignsIn, ServiceReclaimedShadowTest,
    ::testing::Values(
        ReclaimCase{"UpBeforePersistent", GenuinePeer::kUpBefore, false},
        ReclaimCase{"UpBeforeGuest", GenuinePeer::kUpBefore, true},
        ReclaimCase{"UpAfterPersistent", GenuinePeer::kUpAfter, false},
        ReclaimCase{"UpAfterGuest", GenuinePeer::kUpAfter, true},
        ReclaimCase{"SigningInAtTheReclaimPersistent", GenuinePeer::kSigningInAtTheReclaim, false},
        ReclaimCase{"SigningInAtTheReclaimGuest", GenuinePeer::kSigningInAtTheReclaim, true},
        ReclaimCase{"PostingTogetherPersistent", GenuinePeer::kPostingTogether, false},
        ReclaimCase{"PostingTogetherGuest", GenuinePeer::kPostingTogether, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
