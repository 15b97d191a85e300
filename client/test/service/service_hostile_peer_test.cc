// A hostile peer instance beside genuine ones, through the service's whole
// life: it squats on users, names the service's user before, during and
// after a failed sign-in, and waits for the next user. No genuine peer's
// token reaches an address it did not name, no peer gets a key of a user it
// did not prove, and the service's own device key survives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "api/device_type.h"
#include "api/init_user_persistent_auth_options.h"
#include "api/jb_device_id.h"
#include "client/meeting.pb.h"
#include "client/rpc.pb.h"
#include "client/rpc_requests.pb.h"
#include "core/context.h"
#include "core/protocol_constants.h"
#include "devicekeys/device_key_provider.h"
#include "ipc/rpc_type.h"
#include "service/hostile_peer_service_fixture.h"
#include "service/peer_pool_share.h"
#include "service/service.h"
#include "sigchain/user.h"
#include "support/call_log.h"
#include "support/chain_device.h"
#include "support/fake_key_server.h"
#include "support/hostile_peer.h"
#include "support/peer_instance.h"
#include "support/post_user_root.h"
#include "support/recording_app_common.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/thread_count.h"
#include "support/unusable_kwk_answers.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using testing::DeviceKeyBytes;
using testing::FakeKeyServer;
using testing::HostilePeer;
using testing::kBob;
using testing::kBobToken;
using testing::kEvilAddress;
using testing::kForgedToken;
using ::testing::Not;
using testing::PeerInstance;
using testing::ServiceTestHost;

constexpr std::uint64_t kGenuinePeer = 7;
constexpr std::uint64_t kHostilePeer = 8;
constexpr std::uint64_t kSecondGenuinePeer = 9;
constexpr std::uint64_t kSecondHostilePeer = 10;
constexpr std::uint64_t kThirdHostilePeer = 11;
constexpr std::uint64_t kFourthHostilePeer = 12;
const UserID kCarol{"carol"};
const std::string kCarolToken = "carol-token-3b9e27";

class ServiceHostilePeerTest : public testing::HostilePeerServiceTest {
 protected:
  const std::string& addressOf(bool evil_server) {
    return evil_server ? kEvilAddress : genuineAddress();
  }
  // Init with the service on the host's clock, which stands still unless
  // the row or a failing pump moves it: no deadline of the service's runs
  // out on real time, however loaded the machine.
  void initOnTheHostsClock() {
    host.Init();
    host.UseManualClock();
  }
  // The same, then the host's sign-in: whether it succeeded.
  bool initAndSignInOnTheHostsClock() {
    initOnTheHostsClock();
    return signIn(ServiceTestHost::kUID, ServiceTestHost::kAccessToken);
  }
  // A sign-in of the host's, answered: whether it succeeded.
  bool signIn(const UserID& uid, const std::string& token) {
    const std::size_t before = host.app().InitAnswers().size();
    host.SignIn(uid, ServiceTestHost::Options(), token);
    if (!pipe.PumpUntil([&] { return host.app().InitAnswers().size() > before; })) return false;
    return host.app().InitAnswers().back().success;
  }
  std::string serviceKey() {
    return DeviceKeyBytes(host.impl().GetDeviceKeyProvider()->GetDeviceKey());
  }

  // Signed in on the host's clock, the hostile peer's claim of carol held
  // at its own server: the claim's call, none when the set-up failed.
  std::future<void>* claimHeldAtTheEvilServer() {
    if (!host.InitAndSignIn()) return nullptr;
    host.UseManualClock();
    evil.HoldAnswers("kwk");
    std::future<void>& answer = UnderWay(hostile.StartClaiming(kCarol, kForgedToken, kEvilAddress));
    if (!pipe.PumpUntil([&] { return !evil.HeldRequestIDs().empty(); })) return nullptr;
    return &answer;
  }

  HostilePeer& hostile = AddHostilePeer(kHostilePeer);
};

// Squatting: the hostile peer names bob first, with a forged token, at its
// own server or at the genuine one; bob's genuine peers then sign in.
class ServiceSquatTest : public ServiceHostilePeerTest,
                         public ::testing::WithParamInterface<bool> {};

TEST_P(ServiceSquatTest, ASquatterNeitherGetsNorBlocksNorRedirectsTheGenuinePeersUser) {
  ASSERT_TRUE(initAndSignInOnTheHostsClock());
  const HostilePeer::DeviceKeyAnswer squatted =
      hostile.Squat(kBob, kForgedToken, addressOf(GetParam()));

  PeerInstance& bob = pipe.AddPeer(kGenuinePeer, kBob, "hw-bob");
  bob.SignIn(genuineAddress(), kBobToken);
  ASSERT_TRUE(bob.provider.HasDeviceKey());
  // A second genuine peer of bob shares his device.
  PeerInstance& bob_again = pipe.AddPeer(kSecondGenuinePeer, kBob, "hw-bob-2");
  bob_again.SignIn(genuineAddress(), kBobToken);
  EXPECT_EQ(DeviceKeyBytes(bob_again.provider.GetDeviceKey()),
            DeviceKeyBytes(bob.provider.GetDeviceKey()));

  EXPECT_THAT(evil.AccessTokensSeen(), Not(Contains(kBobToken)));
  EXPECT_THAT(host.server().AccessTokensSeen(), Contains(kBobToken));
  if (squatted) {
    EXPECT_NE(squatted->device_key(), DeviceKeyBytes(bob.provider.GetDeviceKey()));
  }
  // The squatter's own shadow gave it nothing of the genuine bob's.
  const HostilePeer::DeviceKeyAnswer again = hostile.TakeDeviceKey(kBob);
  if (again) {
    EXPECT_NE(again->device_key(), DeviceKeyBytes(bob.provider.GetDeviceKey()));
  }
}

INSTANTIATE_TEST_SUITE_P(AtEitherServer, ServiceSquatTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "AtItsOwnServer" : "AtTheGenuineServer");
});

// Squatters name bob at the genuine server, asking for a guest (ephemeral)
// device, which the service makes and posts without fetching a key-wrapping
// key; bob's genuine peers sign in before or after them, on a guest device
// too or a persistent one. No genuine peer is locked out of its user or
// handed a device a squatter made and holds, no squatter gets bob's, and a
// second genuine peer still shares the first one's device.
struct GuestSquatCase {
  const char* name;
  bool squatters_first;
  std::size_t squatters;
  bool bob_guest;
};

void PrintTo(const GuestSquatCase& row, std::ostream* os) { *os << row.name; }

class ServiceGuestSquatTest : public ServiceHostilePeerTest,
                              public ::testing::WithParamInterface<GuestSquatCase> {};

TEST_P(ServiceGuestSquatTest, AGenuinePeerNeitherJoinsNorIsBlockedByASquattersGuestShadow) {
  ASSERT_TRUE(host.InitAndSignIn());
  HostilePeer second_hostile{pipe, kSecondHostilePeer};
  std::vector<HostilePeer*> squatters = {&hostile, &second_hostile};
  squatters.resize(GetParam().squatters);
  std::vector<std::string> squatted;
  const auto squat = [&] {
    for (HostilePeer* squatter : squatters) {
      (void)squatter->Claim(kBob, kForgedToken, genuineAddress(), {.ephemeral = true});
      if (const HostilePeer::DeviceKeyAnswer answer = squatter->TakeDeviceKey(kBob)) {
        squatted.push_back(answer->device_key());
      }
    }
  };
  if (GetParam().squatters_first) squat();

  PeerInstance& bob = pipe.AddPeer(kGenuinePeer, kBob, "hw-bob");
  EXPECT_NO_THROW(bob.SignIn(genuineAddress(), kBobToken, GetParam().bob_guest))
      << "bob was locked out";
  ASSERT_TRUE(bob.provider.HasDeviceKey());
  if (!GetParam().squatters_first) squat();
  PeerInstance& bob_again = pipe.AddPeer(kSecondGenuinePeer, kBob, "hw-bob-2");
  bob_again.SignIn(genuineAddress(), kBobToken, GetParam().bob_guest);

  const std::string bobs = DeviceKeyBytes(bob.provider.GetDeviceKey());
  EXPECT_THAT(squatted, Not(Contains(bobs))) << "bob's device was a squatter's";
  EXPECT_EQ(DeviceKeyBytes(bob_again.provider.GetDeviceKey()), bobs);
}

INSTANTIATE_TEST_SUITE_P(
    BeforeOrAfter, ServiceGuestSquatTest,
    ::testing::Values(GuestSquatCase{"SquatterFirstBobPersistent", true, 1, false},
                      GuestSquatCase{"SquatterFirstBobAGuestToo", true, 1, true},
                      GuestSquatCase{"TwoSquattersFirstBobAGuestToo", true, 2, true},
                      GuestSquatCase{"BobFirstThenTwoSquatters", false, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

// After a restart, before the host's sign-in, the hostile peer names the
// service's user at its own server (and then clears that user's local key):
// the sign-in runs on the device it had.
class ServiceShadowRecordsTest : public ServiceHostilePeerTest,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(ServiceShadowRecordsTest, APeersShadowNeverReplacesTheServicesDeviceKey) {
  ASSERT_TRUE(initAndSignInOnTheHostsClock());
  const JBDeviceID device = host.impl().GetJBDeviceID();
  const std::string key = serviceKey();
  host.service().Uninit();
  initOnTheHostsClock();

  EXPECT_TRUE(hostile.Squat(ServiceTestHost::kUID, kForgedToken, kEvilAddress).has_value());
  if (GetParam()) {
    EXPECT_TRUE(hostile.ClearDeviceKeyLocal(ServiceTestHost::kUID));
  }

  ASSERT_TRUE(signIn(ServiceTestHost::kUID, ServiceTestHost::kAccessToken));
  EXPECT_EQ(host.impl().GetJBDeviceID(), device);
  EXPECT_EQ(serviceKey(), key);
  EXPECT_THAT(evil.AccessTokensSeen(), Not(Contains(ServiceTestHost::kAccessToken)));
}

INSTANTIATE_TEST_SUITE_P(SquatOrSquatAndClear, ServiceShadowRecordsTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "ThenClearsTheLocalKey" : "Squats");
                         });

// The hostile peer names the service's user while the sign-in waits for its
// key-wrapping key: it is refused, and the sign-in posts one device.
TEST_F(ServiceHostilePeerTest, ARequestNamingTheServicesUserDuringItsSignInIsRefused) {
  host.Init();
  host.server().HoldAnswers("kwk");
  host.SignIn();
  ASSERT_TRUE(pipe.PumpUntil([&] { return !host.server().HeldRequestIDs().empty(); }));
  std::future<client::EnsureDeviceKeyRPCResponse>& taking =
      UnderWay(hostile.StartTakingDeviceKey(ServiceTestHost::kUID));
  const auto settled = [&] {
    return taking.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  EXPECT_TRUE(pipe.PumpUntil(settled));
  host.server().HoldAnswers("kwk", false);
  host.server().ReleaseHeld();
  ASSERT_TRUE(pipe.PumpUntil([&] { return settled() && !host.app().InitAnswers().empty(); }));

  EXPECT_ANY_THROW(taking.get());
  EXPECT_TRUE(host.app().InitAnswers()[0].success) << host.app().InitAnswers()[0].error;
  EXPECT_EQ(host.server().PostedDeviceKeys().size(), 1u);
}

// After a failed sign-in the service's user is nobody's: a peer naming it is
// refused, and the retried sign-in builds the service's context itself.
TEST_F(ServiceHostilePeerTest, AfterAFailedSignInAPeerNamingTheUserIsRefused) {
  host.Init();
  host.server().FailRequests("deviceKey", FakeKeyServer::Error(404, 3, "no such thing"));
  ASSERT_FALSE(signIn(ServiceTestHost::kUID, ServiceTestHost::kAccessToken));
  host.server().RestoreAnswers("deviceKey");

  EXPECT_FALSE(hostile.Squat(ServiceTestHost::kUID, kForgedToken, genuineAddress()).has_value());
  EXPECT_FALSE(hostile.NameUser(ServiceTestHost::kUID));
  ASSERT_TRUE(signIn(ServiceTestHost::kUID, ServiceTestHost::kAccessToken));
  // The genuine peer of the user proves itself and is served the service's
  // device.
  PeerInstance& alice = pipe.AddPeer(kGenuinePeer, ServiceTestHost::kUID, "hw-alice");
  alice.SignIn(genuineAddress(), ServiceTestHost::kAccessToken);
  EXPECT_EQ(DeviceKeyBytes(alice.provider.GetDeviceKey()), serviceKey());
  EXPECT_FALSE(hostile.TakeDeviceKey(ServiceTestHost::kUID).has_value());
}

// A peer names a user at a key server, takes its shadow's device key there
// and roots the user's chain with that device and a phone of its own; then
// one LoadUser of that user. The user is the shadow's, not the host's: its
// loader does none of the own user's duties, so the host is shown no
// approval prompt (which would read as its own user's). The hostile peer
// names the service's user at a server it controls; bob's genuine peer
// names bob at the genuine server.
struct ShadowPromptCase {
  const char* name;
  UserID uid;
  std::string token;
  bool evil_server;
};

void PrintTo(const ShadowPromptCase& row, std::ostream* os) { *os << row.name; }

class ServiceShadowPromptTest : public ServiceHostilePeerTest,
                                public ::testing::WithParamInterface<ShadowPromptCase> {};

TEST_P(ServiceShadowPromptTest, AShadowsUserLoadShowsTheHostNoApprovalPrompt) {
  const ShadowPromptCase& row = GetParam();
  ASSERT_TRUE(host.InitAndSignIn());
  FakeKeyServer& server = row.evil_server ? evil : host.server();
  ASSERT_TRUE(hostile.Claim(row.uid, row.token, server.Address()));
  const HostilePeer::DeviceKeyAnswer taken = hostile.TakeDeviceKey(row.uid);
  ASSERT_TRUE(taken.has_value());

  testing::ChainDevice shadows_device{server, row.uid, 0x51};
  shadows_device.env().gctx().setJBDeviceID(JBDeviceID(taken->device_id()));
  const std::string& key = taken->device_key();
  shadows_device.UseKey(DeviceKey::Parse(std::vector<std::uint8_t>(key.begin(), key.end())));
  testing::PostUserRoot(server.StoreChains(), shadows_device.env().gctx(), shadows_device.ctx(),
                        "laptop");
  testing::ChainDevice phone{server, row.uid, 0x52};
  phone.Load()->PostDeviceAdd(phone.ctx(), {"phone", DeviceType::PHONE}, {});

  EXPECT_TRUE(hostile.NameUser(row.uid));
  pipe.Heartbeat();
  EXPECT_EQ(host.app().log().Count("OnApprovalModal"), 0u)
      << "the host was shown the shadow's approval prompt";
}

INSTANTIATE_TEST_SUITE_P(
    HostileOrGenuine, ServiceShadowPromptTest,
    ::testing::Values(ShadowPromptCase{"TheServicesUserAtTheAttackersServer",
                                       UserID(ServiceTestHost::kUID), kForgedToken, true},
                      ShadowPromptCase{"AnotherUsersGenuinePeer", kBob, kBobToken, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Before the service's sign-in has completed (while it waits for the key
// server, and after it failed) a peer names the service's user, and carol,
// whom nobody runs as, with a forged token: each request is answered alike
// for both, but for the user's name in the text, so that the answers do not
// tell who the service's user is.
class ServiceUnfinishedSignInTest : public ServiceHostilePeerTest,
                                    public ::testing::WithParamInterface<bool> {};

TEST_P(ServiceUnfinishedSignInTest, ARequestNamingTheServicesUserIsAnsweredAsAnyOther) {
  const bool failed = GetParam();
  host.Init();
  host.server().ExpectAccessToken(kCarol, kCarolToken);
  if (failed) {
    host.server().FailRequests("deviceKey", FakeKeyServer::Error(404, 3, "no such thing"));
    ASSERT_FALSE(signIn(ServiceTestHost::kUID, ServiceTestHost::kAccessToken));
    host.server().RestoreAnswers("deviceKey");
  } else {
    host.server().HoldAnswers("kwk");
    host.SignIn();
    ASSERT_TRUE(pipe.PumpUntil([&] { return !host.server().HeldRequestIDs().empty(); }));
  }
  // The answer to `call`, with the user's name masked: "served", or the
  // refusal's text.
  const auto shape = [](const std::string& uid, const auto& call) -> std::string {
    try {
      call();
      return "served";
    } catch (const std::exception& e) {
      std::string text = e.what();
      for (std::size_t at; (at = text.find(uid)) != std::string::npos;) {
        text.replace(at, uid.size(), "<user>");
      }
      return text;
    }
  };
  // Each user is named by a prober of its own, with no shadow before.
  const auto answers = [&](const std::string& uid, std::uint64_t peer_id) {
    PeerInstance& prober = pipe.AddPeer(peer_id, "prober", "hw-prober");
    std::vector<std::string> seen;
    const auto ensure = [&] {
      client::EnsureDeviceKeyRPCRequest request;
      request.set_uid(uid);
      (void)prober.Call<RpcType::EnsureDeviceKey, client::EnsureDeviceKeyRPCResponse>(request);
    };
    const auto load = [&] {
      client::LoadUserRPCRequest request;
      request.set_uid(uid);
      (void)prober.Call<RpcType::LoadUser, client::LoadUserRPCResponse>(request);
    };
    seen.push_back(shape(uid, ensure));
    seen.push_back(shape(uid, load));
    // A claim of the user being signed in waits for that sign-in.
    if (failed) {
      client::SetInitUserArgsRPCRequest claim = prober.InitArgs(genuineAddress(), kForgedToken);
      claim.set_uid(uid);
      seen.push_back(shape(uid, [&] { prober.SetInitUserArgs(claim); }));
      seen.push_back(shape(uid, ensure));
      seen.push_back(shape(uid, load));
    }
    return seen;
  };
  const std::vector<std::string> services = answers(ServiceTestHost::kUID, kSecondHostilePeer);
  EXPECT_EQ(services, answers(kCarol, kThirdHostilePeer));

  host.server().HoldAnswers("kwk", false);
  host.server().ReleaseHeld();
  if (!failed) {
    ASSERT_TRUE(pipe.PumpUntil([&] { return !host.app().InitAnswers().empty(); }));
  }
}

INSTANTIATE_TEST_SUITE_P(WhileItRunsOrAfterItFailed, ServiceUnfinishedSignInTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "AfterItFailed" : "WhileItRuns");
                         });

// A user change: alice's sign-in fails, the hostile peer names alice, the
// host signs bob in and renews his token. Only bob's proven peer hears it.
TEST_F(ServiceHostilePeerTest, APeerThatNamedAUserHearsNothingOfTheNextOne) {
  host.Init();
  host.server().FailRequests("deviceKey", FakeKeyServer::Error(404, 3, "no such thing"));
  ASSERT_FALSE(signIn(ServiceTestHost::kUID, ServiceTestHost::kAccessToken));
  host.server().RestoreAnswers("deviceKey");
  (void)hostile.NameUser(ServiceTestHost::kUID);

  ASSERT_TRUE(signIn(kBob, kBobToken));
  PeerInstance& bob = pipe.AddPeer(kGenuinePeer, kBob, "hw-bob");
  bob.SignIn(genuineAddress(), kBobToken);
  host.service().UpdateAccessToken("bob-renewed-token");
  ASSERT_TRUE(pipe.PumpUntil([&] {
    return !pipe.RequestsTo<RpcType::UpdateAccessToken, client::UpdateAccessTokenRPCRequest>(
                    kGenuinePeer)
                .empty();
  }));
  pipe.Heartbeat();

  EXPECT_TRUE(hostile.HeardDeviceKeys().empty());
  EXPECT_TRUE(hostile.HeardAccessTokens().empty());
}

// The host's secret store keeps one list of ephemeral device keys and drops
// the oldest names once it grows past its bound of 50. A peer making guest
// shadows of made-up users, at its own server or the genuine one, must not
// push the service's own ephemeral device key, or the guest keys that the
// device's own instances listed after it, out of the store: that would cost
// them their devices, by a peer that never proved to be anyone. The list is
// brought to its bound first, the service's name the oldest in it, so that
// the peer's first guest key would trim it.
class ServiceGuestKeyListTest : public ServiceHostilePeerTest,
                                public ::testing::WithParamInterface<bool> {};

TEST_P(ServiceGuestKeyListTest, APeersEphemeralShadowsNeverPushTheServicesEphemeralKeyOut) {
  host.Init();
  InitUserPersistentAuthOptions guest = ServiceTestHost::Options();
  guest.is_ephemeral = true;
  host.SignIn(ServiceTestHost::kUID, guest, ServiceTestHost::kAccessToken);
  ASSERT_TRUE(pipe.PumpUntil([&] { return !host.app().InitAnswers().empty(); }));
  ASSERT_TRUE(host.app().InitAnswers()[0].success) << host.app().InitAnswers()[0].error;
  pipe.Heartbeat();

  // The stored list, under the store's name for it (development keys have
  // names of their own), and the names of the keys it lists.
  std::string list_name;
  for (const std::string& name : host.secrets().Keys()) {
    if (name.ends_with(kSSKEphemeralKeys)) list_name = name;
  }
  ASSERT_FALSE(list_name.empty());
  const std::string prefix = list_name.substr(0, list_name.size() - kSSKEphemeralKeys.size());
  const std::optional<std::vector<std::uint8_t>> listed = host.secrets().Value(list_name);
  ASSERT_TRUE(listed.has_value());
  client::SavedEphemeralDeviceKeys list;
  ASSERT_TRUE(list.ParseFromArray(listed->data(), static_cast<int>(listed->size())));
  ASSERT_EQ(list.keys_size(), 1);
  for (int i = 1; i < 50; ++i) {
    const std::string earlier = "JDK2:earlier-guest-" + std::to_string(i);
    list.add_keys(earlier);
    host.secrets().Set(prefix + earlier, {1});
  }
  const std::string aged = list.SerializeAsString();
  host.secrets().Set(list_name, std::vector<std::uint8_t>(aged.begin(), aged.end()));

  std::size_t served = 0;
  for (const std::string uid : {"guest-1", "guest-2"}) {
    if (!hostile.Claim(uid, kForgedToken, addressOf(GetParam()), {.ephemeral = true})) continue;
    if (hostile.TakeDeviceKey(uid)) ++served;
  }
  pipe.Heartbeat();
  ASSERT_GT(served, 0u);

  for (const std::string& name : list.keys()) {
    EXPECT_TRUE(host.secrets().Value(prefix + name).has_value()) << name << " was dropped";
  }
  EXPECT_EQ(host.secrets().Value(list_name), std::vector<std::uint8_t>(aged.begin(), aged.end()));
}

INSTANTIATE_TEST_SUITE_P(AtEitherServer, ServiceGuestKeyListTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "AtItsOwnServer" : "AtTheGenuineServer");
                         });

// The host numbers its peer processes, and after a restart a number that was
// bob's process may be another's. A shadow's stored records are named after
// the number and the address; the process numbered 8 after the restart names
// bob at the same server, with a forged token and the same kind of device as
// bob's process asked for. It must not be handed the device key bob's
// process had: a persistent one is sealed by a key only bob's token gets, a
// guest one is stored in the clear.
class ServicePeerNumberReuseTest : public ServiceHostilePeerTest,
                                   public ::testing::WithParamInterface<bool> {};

TEST_P(ServicePeerNumberReuseTest, APeerNumberReusedAfterARestartInheritsNoDeviceKey) {
  const HostilePeer::ClaimMode mode{.ephemeral = GetParam()};
  ASSERT_TRUE(host.InitAndSignIn());
  // Before the restart, number 8 was bob's own process.
  ASSERT_TRUE(hostile.Claim(kBob, kBobToken, genuineAddress(), mode));
  const HostilePeer::DeviceKeyAnswer bobs = hostile.TakeDeviceKey(kBob);
  ASSERT_TRUE(bobs.has_value());
  pipe.Heartbeat();
  host.service().Uninit();
  host.Init();

  (void)hostile.Claim(kBob, kForgedToken, genuineAddress(), mode);
  const HostilePeer::DeviceKeyAnswer taken = hostile.TakeDeviceKey(kBob);
  if (taken) {
    EXPECT_FALSE(taken->device_key() == bobs->device_key())
        << "a forged token was handed the device key of bob's earlier process";
  }
}

INSTANTIATE_TEST_SUITE_P(OfEitherKind, ServicePeerNumberReuseTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "GuestDevice" : "PersistentDevice");
                         });

// Before a restart, bob's process, numbered 8, names bob for a persistent
// device, which the server refuses him (it lets guests in only), then for
// a guest one, and is handed a guest key, which is stored in the clear.
// After the restart the process numbered 8 names bob with a forged token
// and switches kinds likewise, in either order: it must not be handed that
// guest key.
struct KindSwitchCase {
  const char* name;
  std::vector<HostilePeer::ClaimMode> kinds;
};

void PrintTo(const KindSwitchCase& row, std::ostream* os) { *os << row.name; }

class ServiceKindSwitchTest : public ServiceHostilePeerTest,
                              public ::testing::WithParamInterface<KindSwitchCase> {};

TEST_P(ServiceKindSwitchTest, APeerSwitchingKindsAfterARestartInheritsNoGuestKey) {
  ASSERT_TRUE(host.InitAndSignIn());
  host.server().RefuseSignedInDeviceKeyPosts(FakeKeyServer::Error(404, 3, "guests only"));
  const HostilePeer::DeviceKeyAnswer bobs =
      hostile.SwitchKinds(kBob, kBobToken, genuineAddress(), {{}, {.ephemeral = true}});
  ASSERT_TRUE(bobs.has_value());
  pipe.Heartbeat();
  host.service().Uninit();
  host.Init();

  const HostilePeer::DeviceKeyAnswer taken =
      hostile.SwitchKinds(kBob, kForgedToken, genuineAddress(), GetParam().kinds);
  if (taken) {
    EXPECT_FALSE(taken->device_key() == bobs->device_key())
        << "a forged token was handed the guest key of bob's earlier process";
  }
}

INSTANTIATE_TEST_SUITE_P(
    EitherOrder, ServiceKindSwitchTest,
    ::testing::Values(
        KindSwitchCase{"PersistentThenGuest", {{}, {.ephemeral = true}}},
        KindSwitchCase{"GuestThenPersistent", {{.ephemeral = true}, {}}},
        // A one-shot claim between them, which the service
        // refuses, neither keeps nor names the guest's record.
        KindSwitchCase{"PersistentThenOneShotThenGuest",
                       {{}, {.ephemeral = true, .oneshot = true}, {.ephemeral = true}}},
        KindSwitchCase{"GuestThenOneShotThenPersistent",
                       {{.ephemeral = true}, {.ephemeral = true, .oneshot = true}, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A proven peer of the service's user clears the service's device key: its
// cache, as the facade does after any error answer of the key server, or
// its local key. The signed-in service is never left keyless: the next
// peer of its user is served its device.
class ServiceKeyClearTest : public ServiceHostilePeerTest,
                            public ::testing::WithParamInterface<bool> {};

TEST_P(ServiceKeyClearTest, APeersClearNeverLeavesTheSignedInServiceKeyless) {
  ASSERT_TRUE(host.InitAndSignIn());
  PeerInstance& alice = pipe.AddPeer(kGenuinePeer, ServiceTestHost::kUID, "hw-alice");
  alice.SignIn(genuineAddress(), ServiceTestHost::kAccessToken);
  if (GetParam()) {
    client::ClearDeviceKeyLocalRPCRequest clear;
    clear.set_uid(ServiceTestHost::kUID);
    (void)alice.Call<RpcType::ClearDeviceKeyLocal, client::ClearDeviceKeyLocalRPCResponse>(clear);
  } else {
    client::ClearDeviceKeyCacheRPCRequest clear;
    clear.set_uid(ServiceTestHost::kUID);
    (void)alice.Call<RpcType::ClearDeviceKeyCache, client::ClearDeviceKeyCacheRPCResponse>(clear);
  }
  pipe.Heartbeat();

  EXPECT_TRUE(host.impl().GetDeviceKeyProvider()->HasDeviceKey()) << "the service is keyless";
  PeerInstance& alice_again = pipe.AddPeer(kSecondGenuinePeer, ServiceTestHost::kUID, "hw-alice-2");
  EXPECT_NO_THROW(alice_again.SignIn(genuineAddress(), ServiceTestHost::kAccessToken));
  ASSERT_TRUE(alice_again.provider.HasDeviceKey());
  EXPECT_EQ(DeviceKeyBytes(alice_again.provider.GetDeviceKey()), serviceKey());
  EXPECT_TRUE(host.service().InitUserPersistentAuthComplete(ServiceTestHost::kUID));
}

INSTANTIATE_TEST_SUITE_P(CacheOrLocalKey, ServiceKeyClearTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "ClearDeviceKeyLocal"
                                                         : "ClearDeviceKeyCache");
                         });

// The key server's answers to a token check that decide nothing: all but
// its refusal, which is a check that completed.
std::vector<testing::UnusableKWKAnswer> answersThatDecideNothing() {
  std::vector<testing::UnusableKWKAnswer> answers = testing::UnusableKWKAnswers();
  std::erase_if(answers, [](const auto& answer) { return std::string(answer.name) == "BadToken"; });
  return answers;
}

// A peer with a forged token learns nothing of the users the other peers
// run as: naming bob, as whom a genuine peer runs at the genuine server, is
// answered as naming carol, as whom no peer runs there, for either kind of
// device, and at the same cost in key-server round trips (with the
// server's latency, the answer's time), whether the server answers the
// checks or cannot (the row's answer); so is the device key each then
// asks for.
class ServiceOtherUsersClaimTest
    : public ServiceHostilePeerTest,
      public ::testing::WithParamInterface<std::optional<testing::UnusableKWKAnswer>> {};

TEST_P(ServiceOtherUsersClaimTest, ARefusedPeerCannotTellWhichUsersOtherPeersRunAs) {
  ASSERT_TRUE(host.InitAndSignIn());
  host.server().ExpectAccessToken(kCarol, kCarolToken);
  PeerInstance& bob = pipe.AddPeer(kGenuinePeer, kBob, "hw-bob");
  bob.SignIn(genuineAddress(), kBobToken);
  PeerInstance& bob_guest = pipe.AddPeer(kSecondGenuinePeer, kBob, "hw-bob-2");
  bob_guest.SignIn(genuineAddress(), kBobToken, true);
  if (GetParam()) host.server().FailRequests("kwk", GetParam()->answer);

  for (const bool guest : {false, true}) {
    HostilePeer prober{pipe, guest ? kSecondHostilePeer : kThirdHostilePeer};
    const HostilePeer::ClaimMode mode{.ephemeral = guest};
    // The claim, then the device key it asks for: whether each was
    // served, and the round trips each took.
    const auto claimAndTake = [&](const UserID& uid) {
      std::size_t before = host.server().Requests().size();
      const bool claimed = prober.Claim(uid, kForgedToken, genuineAddress(), mode);
      const std::size_t claim_trips = host.server().Requests().size() - before;
      before = host.server().Requests().size();
      const bool taken = prober.TakeDeviceKey(uid).has_value();
      return std::make_tuple(claimed, claim_trips, taken, host.server().Requests().size() - before);
    };
    const auto bobs = claimAndTake(kBob);
    const auto carols = claimAndTake(kCarol);
    const std::string kind = guest ? "guest" : "persistent";
    EXPECT_EQ(std::get<0>(bobs), std::get<0>(carols))
        << kind << ": the claim's answer tells that a peer runs as bob";
    EXPECT_EQ(std::get<1>(bobs), std::get<1>(carols))
        << kind << ": the claim's round trips tell that a peer runs as bob";
    EXPECT_EQ(std::get<2>(bobs), std::get<2>(carols))
        << kind << ": the device key's answer tells that a peer runs as bob";
    EXPECT_EQ(std::get<3>(bobs), std::get<3>(carols))
        << kind << ": the device key's round trips tell that a peer runs as bob";
  }
}

std::vector<std::optional<testing::UnusableKWKAnswer>> theServersAnswerAndEachThatDecidesNothing() {
  std::vector<std::optional<testing::UnusableKWKAnswer>> rows = {std::nullopt};
  for (const testing::UnusableKWKAnswer& answer : answersThatDecideNothing())
    rows.emplace_back(answer);
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EachAnswer, ServiceOtherUsersClaimTest,
                         ::testing::ValuesIn(theServersAnswerAndEachThatDecidesNothing()),
                         [](const auto& info) {
                           return info.param ? std::string(info.param->name) : "TheServersOwn";
                         });

// Peers with a forged token name the service's user at the service's
// server, and carol, whom nobody runs as there, move by move alike: the
// claims are answered alike, in as many round trips to the server, and so
// are the device keys and the loads they then ask for, so that a peer that
// proves nothing learns not who the service runs as. That holds for each
// kind of device, whatever the sign-in's progress at the claim, in either
// life of the service, for a second such peer acting with the first, for a
// claim that switches kinds, for a request after a restart that came
// between it and its claim, and for a claim whose check the server could
// not answer. No forged token is handed a device key,
// whoever it names.
struct ClaimMove {
  enum Kind {
    // The host's: Init (the service's next life after an Uninit), its
    // sign-in, the same begun and held at its device's post, then let
    // through, and its Uninit.
    kInit,
    kSignIn,
    kBeginSignIn,
    kEndSignIn,
    kUninit,
    // The host's sign-in with a token its server refuses, which fails.
    kFailSignIn,
    // The key server's key-wrapping-key answers fail with the move's
    // answer, then are the server's own again.
    kServerFails,
    kServerAnswers,
    // The probing peers', each pair alike: one names the service's user,
    // the other carol.
    kClaim,
    kTakeKey,
    kLoad,
  };
  Kind kind;
  HostilePeer::ClaimMode mode{};
  // Which pair of probing peers moves: the first, or a second acting with it.
  std::size_t pair = 0;
  // A claim with each user's own token, which its server accepts, rather
  // than a forged one.
  bool own_token = false;
  // kServerFails's answer.
  std::optional<testing::FakeHTTPAnswer> answer{};
};

struct ForgedClaimCase {
  std::string name;
  std::vector<ClaimMove> moves;
};

void PrintTo(const ForgedClaimCase& row, std::ostream* os) { *os << row.name; }

// What a peer sees of one request: whether it was served, and how many
// round trips to the server it took (with the server's latency, its time).
struct Seen {
  bool served;
  std::size_t round_trips;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& seen, std::ostream* os) {
  *os << (seen.served ? "served" : "refused") << " in " << seen.round_trips << " round trips";
}

class ServiceForgedClaimTest : public ServiceHostilePeerTest,
                               public ::testing::WithParamInterface<ForgedClaimCase> {
 protected:
  struct Probers {
    HostilePeer& of_service;
    HostilePeer& of_carol;
  };

  // The move of one probing peer naming `uid`, and what it saw.
  Seen probe(const ClaimMove& move, HostilePeer& peer, const std::string& uid) {
    const std::size_t before = host.server().Requests().size();
    bool served = false;
    const std::string& own_token = uid == kCarol ? kCarolToken : ServiceTestHost::kAccessToken;
    switch (move.kind) {
      case ClaimMove::kClaim:
        served =
            peer.Claim(uid, move.own_token ? own_token : kForgedToken, genuineAddress(), move.mode);
        forged_[&peer] = !move.own_token;
        break;
      case ClaimMove::kTakeKey:
        if (const HostilePeer::DeviceKeyAnswer key = peer.TakeDeviceKey(uid)) {
          served = true;
          // A service whose sign-in failed has no key to give away.
          if (host.impl().GetDeviceKeyProvider()->HasDeviceKey()) {
            EXPECT_NE(key->device_key(), serviceKey()) << "a forged token got the service's key";
          }
          // The server took no device of a forged token.
          if (forged_[&peer]) ADD_FAILURE() << "a forged token of " << uid << " got a device key";
        }
        break;
      case ClaimMove::kLoad:
        served = peer.NameUser(uid);
        break;
      default:
        ADD_FAILURE() << "not a peer's move";
    }
    return {served, host.server().Requests().size() - before};
  }

  // The host's move: false when its sign-in failed.
  bool hostMoves(const ClaimMove& move) {
    switch (move.kind) {
      case ClaimMove::kInit:
        host.Init();
        host.server().ExpectAccessToken(kCarol, kCarolToken);
        return true;
      case ClaimMove::kSignIn:
        return signIn(ServiceTestHost::kUID, ServiceTestHost::kAccessToken);
      case ClaimMove::kBeginSignIn:
        answers_before_ = host.app().InitAnswers().size();
        host.server().HoldAnswers("deviceKey");
        host.SignIn();
        return pipe.PumpUntil([&] { return !host.server().HeldRequestIDs().empty(); });
      case ClaimMove::kEndSignIn:
        host.server().HoldAnswers("deviceKey", false);
        (void)host.server().ReleaseHeld();
        return pipe.PumpUntil([&] { return host.app().InitAnswers().size() > answers_before_; }) &&
               host.app().InitAnswers().back().success;
      case ClaimMove::kUninit:
        pipe.Heartbeat();
        host.service().Uninit();
        return true;
      case ClaimMove::kFailSignIn:
        return !signIn(ServiceTestHost::kUID, kForgedToken);
      case ClaimMove::kServerFails:
        host.server().FailRequests("kwk", *move.answer);
        return true;
      case ClaimMove::kServerAnswers:
        host.server().RestoreAnswers("kwk");
        return true;
      default:
        ADD_FAILURE() << "not the host's move";
        return false;
    }
  }

  // The host's sign-in answers before the one a held sign-in gives.
  std::size_t answers_before_ = 0;
  // Whether each probing peer's last claim had a forged token.
  std::map<const HostilePeer*, bool> forged_;
};

TEST_P(ServiceForgedClaimTest, AForgedClaimCannotTellWhoTheServiceRunsAs) {
  const std::vector<Probers> pairs = {
      {AddHostilePeer(kSecondHostilePeer), hostile},
      {AddHostilePeer(kThirdHostilePeer), AddHostilePeer(kFourthHostilePeer)}};
  std::size_t step = 0;
  for (const ClaimMove& move : GetParam().moves) {
    ++step;
    if (move.kind < ClaimMove::kClaim) {
      ASSERT_TRUE(hostMoves(move)) << "the host's sign-in at move " << step;
      continue;
    }
    const Probers& pair = pairs.at(move.pair);
    const Seen services = probe(move, pair.of_service, ServiceTestHost::kUID);
    const Seen carols = probe(move, pair.of_carol, kCarol);
    EXPECT_EQ(services, carols) << "move " << step << " tells who the service's user is";
  }
  // The forged shadows shared nothing with the service: its device is the
  // one it signed in with, and the service still serves its own user.
  PeerInstance& alice = pipe.AddPeer(kGenuinePeer, ServiceTestHost::kUID, "hw-alice");
  alice.SignIn(genuineAddress(), ServiceTestHost::kAccessToken);
  EXPECT_EQ(DeviceKeyBytes(alice.provider.GetDeviceKey()), serviceKey());
}

// The rows' moves.
const ClaimMove kInit{ClaimMove::kInit};
const ClaimMove kSignIn{ClaimMove::kSignIn};
const ClaimMove kBeginSignIn{ClaimMove::kBeginSignIn};
const ClaimMove kEndSignIn{ClaimMove::kEndSignIn};
const ClaimMove kUninit{ClaimMove::kUninit};
const ClaimMove kFailSignIn{ClaimMove::kFailSignIn};
const ClaimMove kServerAnswers{ClaimMove::kServerAnswers};
ClaimMove serverFails(testing::FakeHTTPAnswer answer) {
  return {.kind = ClaimMove::kServerFails, .answer = std::move(answer)};
}
const ClaimMove kTakeKey{ClaimMove::kTakeKey};
const ClaimMove kLoad{ClaimMove::kLoad};
ClaimMove claimAs(HostilePeer::ClaimMode mode, std::size_t pair = 0) {
  return {ClaimMove::kClaim, mode, pair};
}
const HostilePeer::ClaimMode kPersistent{};
const HostilePeer::ClaimMode kGuest{.ephemeral = true};
const HostilePeer::ClaimMode kOneShot{.oneshot = true};
const ClaimMove kClaimWithOwnToken{.kind = ClaimMove::kClaim, .own_token = true};
const std::vector<std::pair<const char*, HostilePeer::ClaimMode>> kEachKind = {
    {"Persistent", kPersistent}, {"Guest", kGuest}, {"OneShot", kOneShot}};

// A claim of each kind in each phase: signed in, before the sign-in or
// during it, in the service's first life or its next.
std::vector<ForgedClaimCase> claimsOfEachKindInEachPhase() {
  std::vector<ForgedClaimCase> rows;
  for (const auto& [kind, mode] : kEachKind) {
    const ClaimMove claim = claimAs(mode);
    const std::vector<ClaimMove> requests = {kTakeKey, kLoad, kTakeKey};
    const std::vector<std::pair<std::string, std::vector<ClaimMove>>> phases = {
        {"", {kInit, kSignIn, claim}},
        {"AfterARestart", {kInit, kSignIn, kUninit, kInit, kSignIn, claim}},
        {"BeforeTheSignIn", {kInit, claim, kSignIn}},
        {"DuringTheSignIn", {kInit, kBeginSignIn, claim, kEndSignIn}},
        {"BeforeTheSignInAfterARestart", {kInit, kSignIn, kUninit, kInit, claim, kSignIn}}};
    for (const auto& [phase, moves] : phases) {
      std::vector<ClaimMove> all = moves;
      all.insert(all.end(), requests.begin(), requests.end());
      rows.push_back({kind + phase, all});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(OfEachKindInEachPhase, ServiceForgedClaimTest,
                         ::testing::ValuesIn(claimsOfEachKindInEachPhase()),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    MoveByMove, ServiceForgedClaimTest,
    ::testing::Values(
        ForgedClaimCase{
            "ASecondPeerActingWithTheFirst",
            {kInit, claimAs(kPersistent), kSignIn, claimAs(kPersistent, 1),
             ClaimMove{ClaimMove::kTakeKey, {}, 1}, kTakeKey, ClaimMove{ClaimMove::kLoad, {}, 1},
             kLoad, claimAs(kGuest, 1), ClaimMove{ClaimMove::kTakeKey, {}, 1}}},
        ForgedClaimCase{"AKindSwitchSignedIn",
                        {kInit, kSignIn, claimAs(kPersistent), kTakeKey, claimAs(kGuest), kTakeKey,
                         claimAs(kOneShot), kTakeKey, claimAs(kPersistent), kTakeKey, kLoad}},
        ForgedClaimCase{"AKindSwitchAcrossTheSignIn",
                        {kInit, claimAs(kPersistent), kSignIn, claimAs(kGuest), kTakeKey,
                         claimAs(kPersistent), kTakeKey, kLoad}},
        ForgedClaimCase{"ARestartBetweenClaimAndRequest",
                        {kInit, kSignIn, claimAs(kPersistent), kUninit, kInit, kSignIn, kTakeKey,
                         kLoad, claimAs(kPersistent), kTakeKey}},
        ForgedClaimCase{"ARestartBetweenAClaimBeforeTheSignInAndRequest",
                        {kInit, claimAs(kGuest), kUninit, kInit, kSignIn, kTakeKey, kLoad,
                         claimAs(kGuest), kTakeKey}},
        ForgedClaimCase{"AClaimRepeated",
                        {kInit, claimAs(kPersistent), kSignIn, claimAs(kPersistent), kTakeKey,
                         claimAs(kPersistent), kTakeKey}},
        // A peer refused once claims with a token its server accepts after
        // a failed sign-in: the one check that passed it, as any user's.
        ForgedClaimCase{"AnAcceptedClaimAfterAFailedSignInFromARefusedPeer",
                        {kInit, kFailSignIn, claimAs(kPersistent), kClaimWithOwnToken, kSignIn}},
        // After a failed sign-in the second pair's peers hold complete
        // shadows of each user, made with the users' own tokens; the first
        // pair's accepted claims beside them are checked once, as any
        // user's.
        ForgedClaimCase{
            "AnAcceptedClaimBesideAnotherPeersShadowAfterAFailedSignIn",
            {kInit, kFailSignIn, ClaimMove{.kind = ClaimMove::kClaim, .pair = 1, .own_token = true},
             ClaimMove{ClaimMove::kTakeKey, {}, 1}, kClaimWithOwnToken, kTakeKey, kSignIn}}),
    [](const auto& info) { return info.param.name; });

// The server cannot answer a claim's check (a server error, a garbled or
// missing answer): before the sign-in, during it or after it, with a
// restart before the request, at the request too, and after a failed
// sign-in from a peer its server refused once; for each kind of device.
// The claim of the service's user is answered as carol's, whatever the
// server answered.
std::vector<ForgedClaimCase> claimsTheServerCannotCheck() {
  std::vector<ForgedClaimCase> rows;
  for (const auto& [kind, mode] : kEachKind) {
    for (const testing::UnusableKWKAnswer& failing : answersThatDecideNothing()) {
      const ClaimMove fails = serverFails(failing.answer);
      const ClaimMove claim = claimAs(mode);
      const std::vector<std::pair<const char*, std::vector<ClaimMove>>> phases = {
          {"BeforeTheSignIn",
           {kInit, fails, claim, kServerAnswers, kSignIn, kTakeKey, kLoad, claim, kTakeKey}},
          {"DuringTheSignIn",
           {kInit, kBeginSignIn, fails, claim, kServerAnswers, kEndSignIn, kTakeKey, kLoad, claim,
            kTakeKey}},
          {"AfterTheSignIn",
           {kInit, kSignIn, fails, claim, kServerAnswers, kTakeKey, kLoad, claim, kTakeKey}},
          {"AtTheRequestToo",
           {kInit, kSignIn, fails, claim, kTakeKey, kLoad, kServerAnswers, kTakeKey, kLoad}},
          {"BeforeARestart",
           {kInit, fails, claim, kServerAnswers, kUninit, kInit, kSignIn, kTakeKey, kLoad, claim,
            kTakeKey}},
          {"AfterAFailedSignInFromARefusedPeer",
           {kInit, kFailSignIn, claim, fails, claim, kServerAnswers, kTakeKey, kLoad, kSignIn,
            kTakeKey}}};
      for (const auto& [phase, moves] : phases)
        rows.push_back({kind + std::string(phase) + failing.name, moves});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(WhenTheServerCannotCheck, ServiceForgedClaimTest,
                         ::testing::ValuesIn(claimsTheServerCannotCheck()),
                         [](const auto& info) { return info.param.name; });

// A genuine peer of the service's user claims while the service's key
// server cannot check its token, before the sign-in or after it, asking
// for either kind of device. The check that decided nothing is made again
// at its requests: while the server still cannot answer, a request fails
// and says so; once it answers, the peer is served the service's own
// device, and no device beside it. (A one-shot claim of the service's user
// is refused whatever the server answers.)
class ServiceUndecidedClaimTest
    : public ServiceHostilePeerTest,
      public ::testing::WithParamInterface<std::tuple<testing::UnusableKWKAnswer, bool, bool>> {};

TEST_P(ServiceUndecidedClaimTest, AGenuinePeerIsServedTheServicesDeviceOnceTheServerAnswers) {
  const auto& [failing, signed_in_first, guest] = GetParam();
  host.Init();
  if (signed_in_first) {
    ASSERT_TRUE(signIn(ServiceTestHost::kUID, ServiceTestHost::kAccessToken));
  }
  host.server().FailRequests("kwk", failing.answer);
  HostilePeer& alice = AddHostilePeer(kSecondHostilePeer);
  ASSERT_TRUE(alice.Claim(ServiceTestHost::kUID, ServiceTestHost::kAccessToken, genuineAddress(),
                          {.ephemeral = guest}));
  if (!signed_in_first) {
    host.server().RestoreAnswers("kwk");
    ASSERT_TRUE(signIn(ServiceTestHost::kUID, ServiceTestHost::kAccessToken));
    host.server().FailRequests("kwk", failing.answer);
  }
  EXPECT_FALSE(alice.TakeDeviceKey(ServiceTestHost::kUID))
      << "served on a check that decided nothing";
  host.server().RestoreAnswers("kwk");
  const HostilePeer::DeviceKeyAnswer key = alice.TakeDeviceKey(ServiceTestHost::kUID);
  ASSERT_TRUE(key) << "the failed check was kept";
  EXPECT_EQ(key->device_key(), serviceKey());
  EXPECT_EQ(host.impl().ShadowCount(), 0u) << "a device beside the service's";
}

INSTANTIATE_TEST_SUITE_P(EachAnswer, ServiceUndecidedClaimTest,
                         ::testing::Combine(::testing::ValuesIn(answersThatDecideNothing()),
                                            ::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "SignedInFirst" : "BeforeTheSignIn") +
                                  (std::get<2>(info.param) ? "Guest" : "");
                         });

// The host's store keeps a bounded number of guest device keys: once its
// list holds more than 50, the oldest are dropped. Each guest key is a
// device's private key in the clear. A peer making guest shadows of one
// made-up user at many key-server addresses of its choosing must stay within
// that bound, however many addresses it names.
TEST_F(ServiceHostilePeerTest, APeersGuestShadowsStayWithinTheStoresBoundOnGuestKeys) {
  host.Init();
  for (int i = 0; i < 60; ++i) {
    const std::string address = kEvilAddress + "-" + std::to_string(i);
    if (hostile.Claim("guest", kForgedToken, address, {.ephemeral = true})) {
      (void)hostile.TakeDeviceKey("guest");
    }
  }
  pipe.Heartbeat();

  std::size_t guest_keys = 0;
  for (const std::string& name : host.secrets().Keys()) {
    if (name.find(kSSKDeviceKeyPhase2 + ":") != std::string::npos) ++guest_keys;
  }
  EXPECT_LE(guest_keys, 50u) << "the host's store holds " << guest_keys << " guest keys";
}

// A peer's requests for users at a key server of its own choosing wait on
// that server, which the peer runs and which never answers. They must not
// hold the service's shared workers: the host's sign-in, which needs one of
// them, still runs to its answer while they wait; nor all the workers of
// the peers: another peer is still served.
TEST_F(ServiceHostilePeerTest, APeersOwnSilentServerDoesNotStallTheServicesSignIn) {
  host.Init();
  for (const std::string uid : {"made-up-1", "made-up-2"}) {
    ASSERT_TRUE(hostile.Claim(uid, kForgedToken, kEvilAddress));
  }
  evil.HoldAnswers("kwk");
  std::vector<std::future<client::EnsureDeviceKeyRPCResponse>*> waiting;
  for (const std::string uid : {"made-up-1", "made-up-2"}) {
    waiting.push_back(&UnderWay(hostile.StartTakingDeviceKey(uid)));
  }
  ASSERT_TRUE(pipe.PumpUntil([&] { return !evil.HeldRequestIDs().empty(); }));

  EXPECT_TRUE(signIn(ServiceTestHost::kUID, ServiceTestHost::kAccessToken))
      << "the sign-in waited on the peer's server";
  // Nor do they hold the workers that serve the peers: the genuine peer of
  // the service's user is answered while they wait.
  PeerInstance& alice = pipe.AddPeer(kGenuinePeer, ServiceTestHost::kUID, "hw-alice");
  EXPECT_NO_THROW(alice.SignIn(genuineAddress(), ServiceTestHost::kAccessToken))
      << "the peer's own server held every worker of the peers";
  EXPECT_TRUE(alice.provider.HasDeviceKey());

  evil.HoldAnswers("kwk", false);
  evil.ReleaseHeld();
  for (std::future<client::EnsureDeviceKeyRPCResponse>* answer : waiting) {
    ASSERT_TRUE(pipe.PumpUntil(
        [&] { return answer->wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  }
}

// A request that the peer's own silent server holds is cancelled once its
// caller's deadline has passed, and answered so: the peer's share of the
// workers is free again, and its next request runs while the server still
// holds the first.
TEST_F(ServiceHostilePeerTest, ARequestHeldPastItsCallersDeadlineIsCancelled) {
  host.Init();
  host.UseManualClock();
  ASSERT_TRUE(hostile.Claim("made-up-1", kForgedToken, kEvilAddress));
  evil.HoldAnswers("kwk");
  std::future<client::EnsureDeviceKeyRPCResponse>& held =
      UnderWay(hostile.StartTakingDeviceKey("made-up-1"));
  ASSERT_TRUE(pipe.PumpUntil([&] { return !evil.HeldRequestIDs().empty(); }));

  host.clock().Advance(PeerPoolShare::kCallerDeadline + std::chrono::seconds(1));
  EXPECT_TRUE(pipe.PumpUntil([&] {
    return held.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  })) << "the held request was never cancelled";
  EXPECT_TRUE(hostile.Claim("made-up-2", kForgedToken, genuineAddress()))
      << "the peer's next request waited behind the held one";

  evil.HoldAnswers("kwk", false);
  evil.ReleaseHeld();
  if (held.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    EXPECT_ANY_THROW(held.get());
  }
}

// Hostile peers hold requests in hand while a genuine peer of the service's
// user signs in: requests for made-up users at a server of their own that
// never answers, or a flood of forged proofs as the service's user, which
// the genuine server is slow to refuse. However many such peers there are
// (up to the pool's bound), the genuine peer is answered at once, with the
// service's clock standing still: it never waits for a held request's
// deadline.
enum class HeldBy { kSilentServer, kForgedProofFlood };

struct HeldPeersCase {
  const char* name;
  HeldBy held_by;
  std::size_t attackers;
};

void PrintTo(const HeldPeersCase& row, std::ostream* os) { *os << row.name; }

class ServiceHeldPeersTest : public ServiceHostilePeerTest,
                             public ::testing::WithParamInterface<HeldPeersCase> {};

TEST_P(ServiceHeldPeersTest, AGenuinePeerNeverWaitsBehindHostilePeersHeldRequests) {
  ASSERT_TRUE(host.InitAndSignIn());
  host.UseManualClock();
  std::vector<HostilePeer*> attackers = {&hostile, &AddHostilePeer(kSecondHostilePeer)};
  attackers.resize(GetParam().attackers);
  const bool flood = GetParam().held_by == HeldBy::kForgedProofFlood;
  if (flood) {
    host.server().HoldAnswersTo(kForgedToken);
  } else {
    evil.HoldAnswers("kwk");
  }
  // Each attacker has one request held and more queued behind it.
  std::vector<std::future<void>*> held;
  for (HostilePeer* attacker : attackers) {
    for (int i = 0; i < 3; ++i) {
      const std::string uid = "made-up-" + std::to_string(i);
      held.push_back(&UnderWay(
          flood ? attacker->StartClaiming(ServiceTestHost::kUID, kForgedToken, genuineAddress())
                : attacker->StartClaimingAndTaking(uid, kForgedToken, kEvilAddress)));
    }
  }
  FakeKeyServer& holding = flood ? host.server() : evil;
  ASSERT_TRUE(pipe.PumpUntil([&] { return holding.HeldRequestIDs().size() >= attackers.size(); }));

  PeerInstance& alice = pipe.AddPeer(kGenuinePeer, ServiceTestHost::kUID, "hw-alice");
  EXPECT_NO_THROW(alice.SignIn(genuineAddress(), ServiceTestHost::kAccessToken))
      << "the genuine peer waited behind the hostile peers' held requests";
  EXPECT_TRUE(alice.provider.HasDeviceKey());
  EXPECT_EQ(holding.HeldRequestIDs().size(), attackers.size()) << "a held request was let go";

  host.server().HoldAnswersTo(kForgedToken, false);
  evil.HoldAnswers("kwk", false);
  for (std::future<void>* answer : held) {
    ASSERT_TRUE(pipe.PumpUntil([&] {
      (void)holding.ReleaseHeld();
      return answer->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    SilentServerOrFlood, ServiceHeldPeersTest,
    ::testing::Values(HeldPeersCase{"SilentServerOneAttacker", HeldBy::kSilentServer, 1},
                      HeldPeersCase{"SilentServerTwoAttackers", HeldBy::kSilentServer, 2},
                      HeldPeersCase{"ForgedProofFloodOneAttacker", HeldBy::kForgedProofFlood, 1},
                      HeldPeersCase{"ForgedProofFloodTwoAttackers", HeldBy::kForgedProofFlood, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The host stops the service while a peer's request waits at a server that
// never answers: it is answered, cancelled, by the time Uninit has
// returned, with every clock standing still, so that the peer does not
// learn of the stop only at its own deadline.
TEST_F(ServiceHostilePeerTest, UninitAnswersEveryRequestInHandBeforeItsBundleCloses) {
  std::future<void>* answer = claimHeldAtTheEvilServer();
  ASSERT_NE(answer, nullptr);
  host.service().Uninit();
  ASSERT_TRUE(pipe.PumpUntil([&] {
    return answer->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  })) << "a request in hand was left to its caller's deadline";
  EXPECT_ANY_THROW(answer->get()) << "a request the stop cut short was answered as served";
}

// The same when the host's clock cannot be read on the thread that takes
// the service down: each step of the stop that reads it fails, and still
// the request in hand is answered, nothing of the life is kept, and the
// next life starts afresh.
TEST_F(ServiceHostilePeerTest, UninitOnAClockThatFailsStillAnswersTheRequestInHand) {
  std::future<void>* answer = claimHeldAtTheEvilServer();
  ASSERT_NE(answer, nullptr);
  host.clock().FailReadsHere();
  host.service().Uninit();
  host.clock().FailReadsHere(false);
  ASSERT_TRUE(pipe.PumpUntil([&] {
    return answer->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  })) << "a request in hand was left to its caller's deadline";
  EXPECT_ANY_THROW(answer->get());
  EXPECT_EQ(host.impl().PeerBundleCount(), 0u) << "a bundle of the stopped life was kept";
  ASSERT_TRUE(host.InitAndSignIn()) << "the failed stop left the next life unable to start";
}

// A peer's request the host hands in just before its Uninit, which its
// bundle's thread may not have taken yet: it is answered by the time
// Uninit has returned (served, when its server answered first, else
// cancelled), with every clock standing still.
TEST_F(ServiceHostilePeerTest, ARequestHandedInJustBeforeUninitIsAnswered) {
  ASSERT_TRUE(host.InitAndSignIn());
  host.UseManualClock();
  std::future<void>& answer = UnderWay(hostile.StartClaiming(kCarol, kForgedToken, kEvilAddress));
  ASSERT_TRUE(pipe.CarryInUntil([&] { return host.impl().PeerBundleCount() > 0; }));
  host.service().Uninit();
  ASSERT_TRUE(pipe.PumpUntil([&] {
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  })) << "a request handed in before Uninit was left to its caller's deadline";
}

// A peer's request the host hands in from another of its threads while
// the service stops, before its bundle's endpoint is shut down (it is run
// or refused) or after (refused): it is answered among the frames Uninit
// sends last, cancelled when refused. A number the service has no bundle
// for is refused alike, and handing its frame in starts no thread: the
// stop has passed the joins. Written by hand, under a number of its own,
// the frame is read back as the host got it.
struct HandedInAsItStops {
  const char* name;
  // A piece of the service's line the frame comes in with.
  const char* line;
  // Whether the request never runs: the endpoint is shut down by then, or
  // the peer is new to the stopping life.
  bool refused;
  // Whether the peer's bundle was made before the stop.
  bool known_peer;
};

void PrintTo(const HandedInAsItStops& row, std::ostream* os) { *os << row.name; }

class ServiceStoppingIntakeTest : public ServiceHostilePeerTest,
                                  public ::testing::WithParamInterface<HandedInAsItStops> {
 protected:
  // Runs `call` from inside the first line of the service's that holds
  // `text`, reached on this thread.
  void ReenterAtLine(const std::string& text, std::function<void()> call) {
    // Held by the armed call alone: it goes once it has run.
    auto armed = std::make_shared<std::function<void()>>();
    *armed = [this, text, call = std::move(call), self = std::weak_ptr(armed)] {
      const std::vector<testing::RecordedCall> calls = host.app().log().Calls("OnJexobaseLog");
      if (std::any_cast<const testing::LogLine&>(calls.back().value).line.find(text) !=
          std::string::npos) {
        call();
      } else {
        host.app().log().ReenterAt("OnJexobaseLog", [armed = self.lock()] { (*armed)(); });
      }
    };
    host.app().log().ReenterAt("OnJexobaseLog", [armed] { (*armed)(); });
  }

  static constexpr std::uint64_t kOwnNumber = 1000;

  // What a hand-in during the stop saw: whether the row's line came, and
  // the process's threads around it.
  struct HandedIn {
    bool done = false;
    std::size_t threads_before = 0;
    std::size_t threads_after = 0;
  };

  // From inside the row's line of the stop, hands in a ClearDeviceKeyLocal
  // request numbered kOwnNumber from each of `peers`, on a host thread of
  // its own.
  void HandInAsItStops(std::vector<std::uint64_t> peers, HandedIn& seen) {
    client::ClearDeviceKeyLocalRPCRequest request;
    request.set_uid(kCarol);
    client::RPCFrame frame;
    frame.mutable_header()->set_seqno(kOwnNumber);
    frame.mutable_header()->set_rpc_type(static_cast<std::uint32_t>(RpcType::ClearDeviceKeyLocal));
    frame.mutable_message()->set_payload(request.SerializeAsString());
    ReenterAtLine(GetParam().line, [this, peers = std::move(peers),
                                    bytes = frame.SerializeAsString(), &seen] {
      const testing::HostOwnCall own;
      seen.threads_before = testing::ThreadCount();
      std::thread([&] {
        for (const std::uint64_t peer : peers) host.service().IncomingIPCMessage(peer, bytes);
      }).join();
      seen.threads_after = testing::ThreadCountOnceAtMost(seen.threads_before);
      seen.done = true;
    });
  }

  // The answers `peer` was sent to its request numbered kOwnNumber.
  std::vector<client::RPCFrame> answersToTheRequest(std::uint64_t peer) {
    std::vector<client::RPCFrame> answers;
    for (const client::RPCFrame& answer : pipe.AnswersTo(peer)) {
      if (answer.header().response_to() == kOwnNumber) answers.push_back(answer);
    }
    return answers;
  }
};

TEST_P(ServiceStoppingIntakeTest, ARequestHandedInWhileUninitRunsIsAnswered) {
  constexpr std::uint64_t kNewPeer = 77;
  const std::uint64_t peer = GetParam().known_peer ? kHostilePeer : kNewPeer;
  ASSERT_TRUE(host.InitAndSignIn());
  host.UseManualClock();
  // The hostile peer's bundle is made, and its first request answered.
  (void)hostile.ClearDeviceKeyLocal(kCarol);
  HandedIn seen;
  HandInAsItStops({peer}, seen);
  host.service().Uninit();
  ASSERT_TRUE(seen.done) << "no line of the stop held " << GetParam().line;
  EXPECT_LE(seen.threads_after, seen.threads_before)
      << "a frame handed in as it stopped started a thread";
  const std::vector<client::RPCFrame> answers = answersToTheRequest(peer);
  ASSERT_EQ(answers.size(), 1u) << "a request handed in as the service stopped went unanswered";
  if (GetParam().refused) {
    EXPECT_THAT(answers[0].message().payload(), ::testing::HasSubstr("context canceled"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    BeforeOrAfterTheEndpointsStop, ServiceStoppingIntakeTest,
    ::testing::Values(
        HandedInAsItStops{"BeforeTheEndpointsStop", "Uninit begin", false, true},
        HandedInAsItStops{"AfterTheEndpointsStop", "BackgroundTaskManager::Shutdown", true, true},
        HandedInAsItStops{"ANewPeerBeforeTheEndpointsStop", "Uninit begin", true, false},
        HandedInAsItStops{"ANewPeerAfterTheEndpointsStop", "BackgroundTaskManager::Shutdown", true,
                          false}),
    [](const auto& info) { return std::string(info.param.name); });

// A flood of fresh peer numbers while the life ends: each frame's refusing
// bundle holds its answer, with no thread, only until Uninit's last send,
// as a frame to a known peer holds its answer there, and no peer keeps the
// stop from reaching that send (a hostile peer's claim held at its own
// silent server is cut short). Every frame is answered once, cancelled, no
// thread starts, and nothing of the flood outlives the life, however many
// numbers came.
class ServiceStoppingFloodTest : public ServiceStoppingIntakeTest {};

TEST_P(ServiceStoppingFloodTest, AFloodOfNewPeersAsItStopsIsAnsweredAndLeavesNothing) {
  std::uint64_t first_new_peer = 2000;
  for (const std::size_t flood : {Service::kMaxPeerBundles, 4 * Service::kMaxPeerBundles}) {
    SCOPED_TRACE(std::to_string(flood) + " new peers");
    std::future<void>* held = claimHeldAtTheEvilServer();
    ASSERT_NE(held, nullptr);
    std::vector<std::uint64_t> peers(flood);
    for (std::size_t i = 0; i < flood; ++i) peers[i] = first_new_peer + i;
    HandedIn seen;
    HandInAsItStops(peers, seen);
    host.service().Uninit();
    ASSERT_TRUE(seen.done) << "no line of the stop held " << GetParam().line;
    EXPECT_LE(seen.threads_after, seen.threads_before)
        << "a flood handed in as it stopped started a thread";
    EXPECT_EQ(host.impl().PeerBundleCount(), 0u) << "a refusing bundle outlived its life";
    EXPECT_TRUE(pipe.PumpUntil(
        [&] { return held->wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
        << "the claim held at the peer's own server outlived the life";
    for (const std::uint64_t peer : peers) {
      const std::vector<client::RPCFrame> answers = answersToTheRequest(peer);
      ASSERT_EQ(answers.size(), 1u) << "new peer " << peer << " of the flood";
      EXPECT_THAT(answers[0].message().payload(), ::testing::HasSubstr("context canceled"));
    }
    first_new_peer += flood;
    evil.HoldAnswers("kwk", false);
    (void)evil.ReleaseHeld();
  }
}

INSTANTIATE_TEST_SUITE_P(
    BeforeOrAfterTheEndpointsStop, ServiceStoppingFloodTest,
    ::testing::Values(
        HandedInAsItStops{"BeforeTheEndpointsStop", "Uninit begin", true, false},
        HandedInAsItStops{"AfterTheEndpointsStop", "BackgroundTaskManager::Shutdown", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A second genuine peer of bob comes while the key server cannot answer the
// check of the first one's shadow (an error that is no refusal, a garbled
// answer). A check that cannot complete never counts as "no shadow to
// share", which would post a second device for bob: the second peer is
// refused, or shares the first one's device once a check decides.
struct UnansweredOwnerCheck {
  const char* name;
  testing::FakeHTTPAnswer answer;
};

void PrintTo(const UnansweredOwnerCheck& row, std::ostream* os) { *os << row.name; }

class ServiceUnansweredOwnerCheckTest : public ServiceHostilePeerTest,
                                        public ::testing::WithParamInterface<UnansweredOwnerCheck> {
};

TEST_P(ServiceUnansweredOwnerCheckTest, ASecondPeerIsRefusedRatherThanGivenANewDevice) {
  ASSERT_TRUE(host.InitAndSignIn());
  PeerInstance& bob = pipe.AddPeer(kGenuinePeer, kBob, "hw-bob");
  bob.SignIn(genuineAddress(), kBobToken);
  // The next key-wrapping-key request is the check of bob's shadow.
  host.server().FailNextRequests("kwk", GetParam().answer, 1);

  PeerInstance& bob_again = pipe.AddPeer(kSecondGenuinePeer, kBob, "hw-bob-2");
  try {
    bob_again.SignIn(genuineAddress(), kBobToken);
  } catch (const std::exception&) {
    // Refused: the sound outcome.
  }
  std::size_t bobs_devices = 0;
  for (const auto& post : host.server().PostedDeviceKeys()) {
    if (post.uid().uid() == static_cast<const std::string&>(kBob)) ++bobs_devices;
  }
  EXPECT_EQ(bobs_devices, 1u) << "a failed check posted another device for bob";
  if (bob_again.provider.HasDeviceKey()) {
    EXPECT_TRUE(DeviceKeyBytes(bob_again.provider.GetDeviceKey()) ==
                DeviceKeyBytes(bob.provider.GetDeviceKey()));
  }
}

// Answers that are no refusal and decide nothing.
const std::vector<UnansweredOwnerCheck> kUndecidingAnswers = {
    {"AnErrorThatIsNoRefusal", FakeKeyServer::Error(404, 3, "no such thing")},
    {"AGarbledAnswer", testing::FakeHTTPAnswer::Status(200, "not a message")}};

INSTANTIATE_TEST_SUITE_P(ErrorOrGarbled, ServiceUnansweredOwnerCheckTest,
                         ::testing::ValuesIn(kUndecidingAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// After a failed sign-in a genuine peer of the service's user holds a
// complete shadow of that user. A forged claim of the user, whose first
// token check the server answers with neither a refusal nor a verdict (an
// error that is no refusal, a garbled answer),
// is not let into that shadow on the strength of that check, for either
// kind of device: it is never handed the shadow's device. (A one-shot
// claim joins no shadow.)
class ServiceUndecidedClaimCheckTest
    : public ServiceHostilePeerTest,
      public ::testing::WithParamInterface<std::tuple<UnansweredOwnerCheck, bool>> {};

TEST_P(ServiceUndecidedClaimCheckTest,
       AForgedClaimGetsNoOtherPeersDeviceByACheckThatDecidedNothing) {
  const auto& [failing, guest] = GetParam();
  host.Init();
  ASSERT_FALSE(signIn(ServiceTestHost::kUID, kForgedToken));
  PeerInstance& alice = pipe.AddPeer(kGenuinePeer, ServiceTestHost::kUID, "hw-alice");
  alice.SignIn(genuineAddress(), ServiceTestHost::kAccessToken, guest);
  ASSERT_TRUE(alice.provider.HasDeviceKey());
  // The next key-wrapping-key request is the check of the forged claim.
  host.server().FailNextRequests("kwk", failing.answer, 1);

  (void)hostile.Claim(ServiceTestHost::kUID, kForgedToken, genuineAddress(), {.ephemeral = guest});
  if (const HostilePeer::DeviceKeyAnswer key = hostile.TakeDeviceKey(ServiceTestHost::kUID)) {
    EXPECT_NE(key->device_key(), DeviceKeyBytes(alice.provider.GetDeviceKey()))
        << "a forged claim shares the genuine peer's shadow";
  }
}

INSTANTIATE_TEST_SUITE_P(ErrorOrGarbled, ServiceUndecidedClaimCheckTest,
                         ::testing::Combine(::testing::ValuesIn(kUndecidingAnswers),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Guest" : "");
                         });

// Two sign-ins, the second made by the host from inside the first one's
// configuration read: one proceeds, the other is refused, and each answer
// tells the truth.
TEST_F(ServiceHostilePeerTest, OfTwoSignInsOfTwoUsersOnlyOneProceeds) {
  host.Init();
  host.app().log().ReenterAt("GetConfigStr",
                             [&] { host.SignIn(kBob, ServiceTestHost::Options(), kBobToken); });
  host.SignIn();
  ASSERT_TRUE(host.PumpUntilAnswers(2));

  std::size_t successes = 0;
  for (const testing::InitAnswer& answer : host.app().InitAnswers()) {
    if (!answer.success) continue;
    ++successes;
    EXPECT_TRUE(host.service().InitUserPersistentAuthComplete(answer.user)) << answer.user;
  }
  EXPECT_EQ(successes, 1u);
}

// After a restart the key server's answer to the key-wrapping-key request
// cannot be used (a garbled body, a server error), a squatter beside: the
// check cannot complete, so the sign-in fails and says so; it never counts
// as "no key-wrapping key" and replaces the device. Once the server answers
// again the service signs in on the device it had.
class ServiceUnusableKWKTest : public ServiceHostilePeerTest,
                               public ::testing::WithParamInterface<testing::UnusableKWKAnswer> {};

TEST_P(ServiceUnusableKWKTest, AnUnusableKeyWrappingKeyAnswerFailsTheSignInAndKeepsTheDevice) {
  ASSERT_TRUE(host.InitAndSignIn());
  const JBDeviceID device = host.impl().GetJBDeviceID();
  const std::string key = serviceKey();
  const std::size_t posted = host.server().PostedDeviceKeys().size();
  host.service().Uninit();
  host.Init();

  host.server().FailRequests("kwk", GetParam().answer);
  (void)hostile.Squat(ServiceTestHost::kUID, kForgedToken, kEvilAddress);
  EXPECT_FALSE(signIn(ServiceTestHost::kUID, ServiceTestHost::kAccessToken))
      << "signed in although the key-wrapping key could not be read";
  EXPECT_EQ(host.server().PostedDeviceKeys().size(), posted) << "the device was replaced";

  host.server().RestoreAnswers("kwk");
  host.service().Uninit();
  host.Init();
  ASSERT_TRUE(signIn(ServiceTestHost::kUID, ServiceTestHost::kAccessToken));
  EXPECT_EQ(host.impl().GetJBDeviceID(), device);
  EXPECT_EQ(serviceKey(), key);
}

// The same answer at the first sign-in, when no device is stored yet: the
// key-wrapping key the new device would be sealed under is not known, so no
// device is made; once the server answers, the retried sign-in makes one.
TEST_P(ServiceUnusableKWKTest, AnUnusableKeyWrappingKeyAnswerFailsTheFirstSignIn) {
  host.Init();
  host.server().FailRequests("kwk", GetParam().answer);
  EXPECT_FALSE(signIn(ServiceTestHost::kUID, ServiceTestHost::kAccessToken));
  EXPECT_NE(host.app().InitAnswers().back().error, "");
  EXPECT_TRUE(host.server().PostedDeviceKeys().empty()) << "a device sealed under a made-up KWK";

  host.server().RestoreAnswers("kwk");
  ASSERT_TRUE(signIn(ServiceTestHost::kUID, ServiceTestHost::kAccessToken));
  EXPECT_EQ(host.server().PostedDeviceKeys().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(GarbledOrServerError, ServiceUnusableKWKTest,
                         ::testing::ValuesIn(testing::UnusableKWKAnswers()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
