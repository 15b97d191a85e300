// The identity and device service as its host runs it: made by
// CreateJbServiceShared, signed in against the fake key server, and serving
// two peer instances over the host's pipe, one signed in as the service's
// user and one as another user. Requests enter by IncomingIPCMessage,
// answers and broadcasts leave by SendIPCMessage on Heartbeat.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/rpc_requests.pb.h"
#include "core/chain_type.h"
#include "core/context.h"
#include "core/proto_bytes.h"
#include "devicekeys/device_key_provider.h"
#include "ipc/rpc_type.h"
#include "runtime/global_context.h"
#include "service/service.h"
#include "sigchain/i_user_loader.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/user.h"
#include "support/chain_device.h"
#include "support/fake_chain_storage.h"
#include "support/forged_side_chains.h"
#include "support/logged_secrets.h"
#include "support/post_user_root.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/unrooted_user.h"

namespace jexobase {
namespace {

using testing::ServicePeerPipe;
using testing::ServiceTestHost;

constexpr std::uint64_t kOwnPeer = 7;
constexpr std::uint64_t kOtherPeer = 8;
const std::string kOtherUser = "bob";
const std::string kOtherToken = "bob-token-3f6a2c";
// Differs from both sign-in tokens, so a broadcast or a log line that holds it can only stem from
// the UpdateAccessToken call of the test.
const std::string kNewToken = "refreshed-token-91c4d7e0b2";
// 365 days in nanoseconds, about 3.15e16, well inside an int64. The LL on the first factor makes
// the whole product 64 bits wide; as plain int it would overflow at the last factor.
constexpr std::int64_t kYear = 365LL * 86400 * 1000000000;

using KeyUpdate = client::UpdateDeviceKeyRPCRequest;
using TokenUpdate = client::UpdateAccessTokenRPCRequest;
using Logout = client::OnLogoutAndDeprovisionRPCRequest;

class ServicePeersEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recording starts before the sign-in, so the lines that the sign-in itself writes are
    // searched for secrets too.
    host.RecordLines();
    ASSERT_TRUE(host.InitAndSignIn());
    host.UseManualClock();
    // This peer signs in with the service's own token, the other with one of its own. Both need
    // the server's address, and so come after the host's sign-in.
    own.SignIn(host.server().Address(), ServiceTestHost::kAccessToken);
    other.SetInitUserArgs(OtherUserArgs());
  }

  client::SetInitUserArgsRPCRequest OtherUserArgs() {
    client::SetInitUserArgsRPCRequest args;
    args.set_uid(kOtherUser);
    args.set_hardware_id("hw-peer-8");
    args.set_address(host.server().Address());
    args.set_access_token(kOtherToken);
    args.set_device_name("bobs-laptop");
    return args;
  }

  // The service's device as the root of its user's chain, provisioned by
  // the service itself.
  void ProvisionOwnRoot() {
    // The root's seed box comes back with the chain, so the device holds its
    // user's key, as a rotation needs.
    testing::ServeUnrootedUser(host.server().StoreChains(), ServiceTestHost::kUID);
    // An ASSERT in the lambda leaves only the lambda: the test is marked as failed, but its body
    // goes on. JUST_PROVISIONED shows that this very call put the device on the chain, not an
    // earlier one.
    host.pump().RunWhilePumping([&] {
      const auto provisioned = host.impl().provisionCurrentDevice(host.WorkerCtx(), true);
      ASSERT_TRUE(provisioned.is_result()) << provisioned.get_error().printf();
      ASSERT_EQ(provisioned.get_result(),
                EnsureDeviceIsProvisionedResult::Result::JUST_PROVISIONED);
    });
  }

  DeviceKeyProvider& provider() { return *host.impl().GetDeviceKeyProvider(); }

  // Type and Request have to be named as a pair. Inside a gtest macro the call needs its own
  // parentheses, since the preprocessor would take the comma between the template arguments for
  // one between macro arguments.
  template <RpcType Type, typename Request>
  std::vector<Request> To(std::uint64_t peer) const {
    return pipe.RequestsTo<Type, Request>(peer);
  }
  // Reads the key the service holds at the moment of the call, in the byte form that the
  // device_key field of an update carries. A test that compares across a rotation must keep the
  // old value first.
  std::string ServiceKey() { return bytesToProtoBytes(provider().GetDeviceKey().Serialize()); }

  std::string AllLogs() {
    return testing::JoinedLines({&host.lines(), &own.user.logger, &other.user.logger});
  }

  // Order matters here: the pipe is built on the host and the peers are references got from the
  // pipe. Members go in reverse, so the pipe is gone before the host it refers to.
  ServiceTestHost host;
  ServicePeerPipe pipe{host};
  // The service's user at one peer, another user at the other.
  testing::PeerInstance& own = pipe.AddPeer(kOwnPeer, ServiceTestHost::kUID, "hw-peer-7");
  testing::PeerInstance& other = pipe.AddPeer(kOtherPeer, kOtherUser, "hw-peer-8");
};

// The body makes no call of its own, for the sign-in of the peer in SetUp has to have brought both
// values over.
TEST_F(ServicePeersEndToEndTest, ThePeerOfTheServicesUserGetsTheServicesKeyAndDeviceId) {
  EXPECT_EQ(bytesToProtoBytes(own.provider.GetDeviceKey().Serialize()), ServiceKey());
  EXPECT_EQ(own.gctx().GetJBDeviceIDAllowEmpty(), host.impl().GetJBDeviceID());
}

TEST_F(ServicePeersEndToEndTest, APeersRotationSendsTheNewKeyToThePeerOfTheServicesUserOnly) {
  ProvisionOwnRoot();
  const std::string old_key = ServiceKey();
  own.RotateDeviceKey();
  // Without a changed key the comparisons below would also hold for a peer that was sent nothing
  // new.
  ASSERT_NE(ServiceKey(), old_key);
  ASSERT_TRUE(
      pipe.PumpUntil([&] { return !To<RpcType::UpdateDeviceKey, KeyUpdate>(kOwnPeer).empty(); }));
  // The wait above ends at the first update. These further rounds give a second one, or one
  // wrongly sent to the other peer, the chance to arrive before the counts are taken.
  host.pump().Pump(3);

  const std::vector<KeyUpdate> updates = To<RpcType::UpdateDeviceKey, KeyUpdate>(kOwnPeer);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].uid(), ServiceTestHost::kUID);
  EXPECT_EQ(updates[0].device_key(), ServiceKey());
  // Receiving the update is not enough: the peer's own provider must have taken the key over.
  EXPECT_EQ(bytesToProtoBytes(own.provider.GetDeviceKey().Serialize()), ServiceKey());
  EXPECT_TRUE((To<RpcType::UpdateDeviceKey, KeyUpdate>(kOtherPeer).empty()));
}

TEST_F(ServicePeersEndToEndTest, TheYearlyRotationSendsTheNewKeyToThePeerOfTheServicesUserOnly) {
  ProvisionOwnRoot();
  std::int64_t added_at = 0;
  // The time comes from the chain's own entry for this device, and the clock step is measured from
  // it. With added_at 1000 and the clock at 1500, the step is kYear - 499 and the clock lands on
  // kYear + 1001, one nanosecond past the full year, however long the set-up took.
  host.pump().RunWhilePumping([&] {
    added_at = host.impl()
                   .GetGCtx()
                   ->GetUserLoader()
                   ->LoadUser(host.WorkerCtx(), LoadUserArg(ServiceTestHost::kUID).SetForceLatest())
                   ->DeviceEntry(host.impl().GetJBDeviceID())
                   .added_at()
                   .timestamp()
                   .time();
  });
  const std::string old_key = ServiceKey();
  // The calendar a year on: the peers' idle bounds, on the monotonic
  // scale, are not run out by it.
  host.clock().StepCivilTime(
      std::chrono::nanoseconds(added_at + kYear + 1 - host.clock().UTCnow()));
  // The push of a change of the own chain runs the refresh at once.
  host.service().OnJPNSPushData(R"({"category":65536,"name":"/keyserver/sigchain/self/update"})");
  // OnJPNSPushData gives no result to check, so the update arriving at the peer is the sign that
  // the rotation has run.
  ASSERT_TRUE(
      pipe.PumpUntil([&] { return !To<RpcType::UpdateDeviceKey, KeyUpdate>(kOwnPeer).empty(); }));
  host.pump().Pump(3);

  EXPECT_NE(ServiceKey(), old_key);
  const std::vector<KeyUpdate> updates = To<RpcType::UpdateDeviceKey, KeyUpdate>(kOwnPeer);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].device_key(), ServiceKey());
  EXPECT_TRUE((To<RpcType::UpdateDeviceKey, KeyUpdate>(kOtherPeer).empty()));
}

TEST_F(ServicePeersEndToEndTest, ANewAccessTokenReachesThePeerOfTheServicesUserOnly) {
  host.service().UpdateAccessToken(kNewToken);
  ASSERT_TRUE(pipe.PumpUntil(
      [&] { return !To<RpcType::UpdateAccessToken, TokenUpdate>(kOwnPeer).empty(); }));
  host.pump().Pump(3);
  // Index 0 exists, because the wait above ended only once the list was not empty.
  EXPECT_EQ((To<RpcType::UpdateAccessToken, TokenUpdate>(kOwnPeer)[0].access_token()), kNewToken);
  EXPECT_TRUE((To<RpcType::UpdateAccessToken, TokenUpdate>(kOtherPeer).empty()));
}

TEST_F(ServicePeersEndToEndTest, OnePeersThrowingSendHoldsNothingOfTheOthers) {
  pipe.FailSendsTo(kOwnPeer);
  // Raised straight on the service's global context, with no chain or server reply needed to bring
  // the logout about.
  host.impl().GetGCtx()->OnLogoutAndDeprovision(Context::NewMainThreadContext(Context::JB_SERVICE));
  // Both the host's callback and the healthy peer's request must come through although the send to
  // the first peer throws.
  ASSERT_TRUE(pipe.PumpUntil([&] {
    return host.app().log().Count("OnLogoutAndDeprovision") == 1 &&
           !To<RpcType::OnLogoutAndDeprovision, Logout>(kOtherPeer).empty();
  }));
  // An empty list here confirms that the failure was in force, so the deliveries above did happen
  // beside a failing send.
  EXPECT_TRUE((To<RpcType::OnLogoutAndDeprovision, Logout>(kOwnPeer).empty()));
  // The other peer's calls are still answered.
  other.SetInitUserArgs(OtherUserArgs());
}

TEST_F(ServicePeersEndToEndTest, AChainThatKnowsThisDeviceOtherwiseLogsOutEveryPeerAndTheHost) {
  // Another device of the user rooted the chain under this device's id.
  testing::ChainDevice phone(host.server(), ServiceTestHost::kUID, 0x02);
  // Must precede the posting of the root: the chain then lists the service's device id with the
  // phone's keys, which do not match those the service holds.
  phone.env().gctx().setJBDeviceID(host.impl().GetJBDeviceID());
  testing::PostUserRoot(host.server().StoreChains(), phone.env().gctx(), phone.ctx(), "phone");

  host.service().DeviceIsProvisioned("provisioned?");
  // One wait covers all four effects, so the test does not depend on their order. The counts must
  // equal one, so a callback that came twice before the rest would keep the wait from succeeding.
  ASSERT_TRUE(pipe.PumpUntil([&] {
    return host.app().log().Count("OnDeviceIsProvisioned") == 1 &&
           host.app().log().Count("OnLogoutAndDeprovision") == 1 &&
           !To<RpcType::OnLogoutAndDeprovision, Logout>(kOwnPeer).empty() &&
           !To<RpcType::OnLogoutAndDeprovision, Logout>(kOtherPeer).empty();
  }));
  const testing::RecordedCall answer = *host.app().log().Last("OnDeviceIsProvisioned");
  // Checked as fatal, since the next lines dereference the error.
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_EQ(answer.error->get_error_code(), 1);
  EXPECT_EQ(answer.error->get_error_msg(),
            "device is not properly provisioned. log back in to retry.");
  EXPECT_EQ(host.app().log().Last("OnLogoutAndDeprovision")->As<UserID>(), ServiceTestHost::kUID);
  // The logout also drops the device key from the service, beyond telling the others.
  EXPECT_FALSE(provider().HasDeviceKey());
}

TEST_F(ServicePeersEndToEndTest, NoLogLineOfAnyInstanceHoldsAKeyOrAToken) {
  ProvisionOwnRoot();
  own.RotateDeviceKey();
  host.service().UpdateAccessToken(kNewToken);
  // The logs are joined only after both updates have gone out to the peer, so the lines written
  // while sending them are part of the search.
  ASSERT_TRUE(pipe.PumpUntil([&] {
    return !To<RpcType::UpdateDeviceKey, KeyUpdate>(kOwnPeer).empty() &&
           !To<RpcType::UpdateAccessToken, TokenUpdate>(kOwnPeer).empty();
  }));
  const std::string logs = AllLogs();
  for (const std::string& token : {ServiceTestHost::kAccessToken, kNewToken, kOtherToken}) {
    testing::ExpectNotLogged(logs, token);
  }
  // These are the secrets of the key in force after the rotation, the one that the update carried.
  for (const std::string& secret : testing::DeviceKeySecrets(provider().GetDeviceKey())) {
    testing::ExpectNotLogged(logs, secret);
  }
}

}  // namespace
}  // namespace jexobase
