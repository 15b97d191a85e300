// Bob's process set up his persistent device through the service; the
// service restarts, and bob's process comes back, under its old number or a
// new one. Whatever a peer with a forged token named first after the
// restart, and whether or not the server could check its token then, bob's
// process reopens the device it had: no second device of bob reaches the
// key server, and the squatter is handed nothing of his.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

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

constexpr std::uint64_t kBobsProcess = 7;
constexpr std::uint64_t kBobsNewNumber = 9;
constexpr std::uint64_t kSquatter = 8;

struct ReopenCase {
  const char* name;
  // Whether the squatter names bob at his server after the restart, before
  // bob's process comes back.
  bool squatter;
  // Whether bob's process comes back under a number of its own.
  bool new_number;
  // Whether the server could not check the squatter's token (its
  // key-wrapping-key answers failed) at its claim.
  bool unchecked = false;
  // Whether the server could not check bob's own token at his first claim,
  // before the restart (his device is set up once it answers again).
  bool bob_unchecked = false;
};

void PrintTo(const ReopenCase& row, std::ostream* os) { *os << row.name; }

class ServiceReopenedDeviceTest : public testing::HostilePeerServiceTest,
                                  public ::testing::WithParamInterface<ReopenCase> {};

TEST_P(ServiceReopenedDeviceTest, BobsProcessReopensItsDeviceWhateverASquatterNamedFirst) {
  ASSERT_TRUE(host.InitAndSignIn());
  HostilePeer& bob = AddHostilePeer(kBobsProcess);
  if (GetParam().bob_unchecked) {
    host.server().FailRequests("kwk", testing::FakeKeyServer::Error(500, 3, "try again later"));
  }
  ASSERT_TRUE(bob.Claim(kBob, kBobToken, genuineAddress(), {}));
  host.server().RestoreAnswers("kwk");
  const HostilePeer::DeviceKeyAnswer had = bob.TakeDeviceKey(kBob);
  ASSERT_TRUE(had);
  // Its record is written before the service goes.
  pipe.Heartbeat();
  host.service().Uninit();
  ASSERT_TRUE(host.InitAndSignIn());

  if (GetParam().squatter) {
    HostilePeer& squatter = AddHostilePeer(kSquatter);
    if (GetParam().unchecked) {
      host.server().FailRequests("kwk", testing::FakeKeyServer::Error(500, 3, "try again later"));
    }
    (void)squatter.Claim(kBob, kForgedToken, genuineAddress(), {});
    host.server().RestoreAnswers("kwk");
    const HostilePeer::DeviceKeyAnswer squatted = squatter.TakeDeviceKey(kBob);
    EXPECT_FALSE(squatted && squatted->device_key() == had->device_key())
        << "the squatter was handed bob's device key";
  }
  HostilePeer& back = GetParam().new_number ? AddHostilePeer(kBobsNewNumber) : bob;
  ASSERT_TRUE(back.Claim(kBob, kBobToken, genuineAddress(), {}));
  const HostilePeer::DeviceKeyAnswer reopened = back.TakeDeviceKey(kBob);
  ASSERT_TRUE(reopened) << "bob's process was not served after the restart";
  EXPECT_TRUE(reopened->device_key() == had->device_key())
      << "bob's process did not get the device it had";
  EXPECT_EQ(devicesPostedFor(kBob), 1u) << "a second device of bob was posted";
}

INSTANTIATE_TEST_SUITE_P(
    AfterARestart, ServiceReopenedDeviceTest,
    ::testing::Values(ReopenCase{"UnderItsNumber", false, false},
                      ReopenCase{"UnderANewNumber", false, true},
                      ReopenCase{"UnderItsNumberBehindASquatter", true, false},
                      ReopenCase{"UnderANewNumberBehindASquatter", true, true},
                      ReopenCase{"BehindASquatterTheServerCouldNotCheck", true, true, true},
                      ReopenCase{"AfterAClaimTheServerCouldNotCheck", false, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
