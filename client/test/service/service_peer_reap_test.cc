// A peer's bundle goes once it has had nothing in hand for the idle bound
// on the service's clock: with its thread, its proof and the shadows only it
// used. A later frame under its number makes a fresh, unproven bundle.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "client/rpc_requests.pb.h"
#include "devicekeys/ephemeral_key_list.h"
#include "devicekeys/phase2_local_device_key_poster.h"
#include "ipc/rpc_type.h"
#include "runtime/manager_secret_store_wrapper.h"
#include "service/service.h"
#include "service/service_handler.h"
#include "support/direct_task_host.h"
#include "support/hostile_peer.h"
#include "support/peer_instance.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

using std::chrono::seconds;
using testing::HostilePeer;
using testing::ServicePeerPipe;
using testing::ServiceTestHost;

constexpr std::uint64_t kOwnPeer = 7;
constexpr std::uint64_t kOtherPeer = 8;
constexpr std::chrono::nanoseconds kBound = Service::kPeerIdleBound;

class ServicePeerReapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.InitAndSignIn());
    host.UseManualClock();
  }

  // A peer of another user that set up its shadow at a server nobody runs.
  testing::PeerInstance& ConnectOtherPeer() {
    testing::PeerInstance& peer = pipe.AddPeer(kOtherPeer, "bob", "hw-peer-8");
    peer.SetInitUserArgs(peer.InitArgs("https://keys.invalid", "bob-token-3f6a2c"));
    return peer;
  }
  // One heartbeat after the clock moved on by `by`.
  void IdleFor(std::chrono::nanoseconds by) {
    host.clock().Advance(by);
    pipe.Heartbeat();
  }
  bool PumpUntilThreads(std::size_t count) {
    return pipe.PumpUntil([&] { return testing::ThreadCount() == count; });
  }

  ServiceTestHost host;
  ServicePeerPipe pipe{host};
};

// How long the peer is idle, in two spans, and whether it sends a frame
// between them.
struct IdleSpans {
  const char* name;
  std::chrono::nanoseconds first;
  bool frame_between;
  std::chrono::nanoseconds second;
  bool gone;
};

void PrintTo(const IdleSpans& spans, std::ostream* out) { *out << spans.name; }

class ServicePeerIdleBoundTest : public ServicePeerReapTest,
                                 public ::testing::WithParamInterface<IdleSpans> {};

TEST_P(ServicePeerIdleBoundTest, AnIdlePeerGoesWithItsThreadAndShadowAtTheBound) {
  const IdleSpans& spans = GetParam();
  testing::PeerInstance& peer = ConnectOtherPeer();
  ASSERT_EQ(host.impl().PeerBundleCount(), 1u);
  ASSERT_EQ(host.impl().ShadowCount(), 1u);
  const std::size_t threads = testing::ThreadCount();

  IdleFor(spans.first);
  if (spans.frame_between) {
    peer.SetInitUserArgs(peer.InitArgs("https://keys.invalid", "bob-token-3f6a2c"));
  }
  IdleFor(spans.second);
  EXPECT_EQ(host.impl().PeerBundleCount(), spans.gone ? 0u : 1u);
  EXPECT_EQ(host.impl().ShadowCount(), spans.gone ? 0u : 1u);
  EXPECT_TRUE(PumpUntilThreads(spans.gone ? threads - 1 : threads))
      << testing::ThreadCount() << " threads, " << threads << " before";

  // A later frame makes a fresh bundle, without the shadow it had.
  if (spans.gone) {
    client::EnsureDeviceKeyRPCRequest request;
    request.set_uid("bob");
    EXPECT_ANY_THROW(
        (peer.Call<RpcType::EnsureDeviceKey, client::EnsureDeviceKeyRPCResponse>(request)));
    EXPECT_EQ(host.impl().PeerBundleCount(), 1u);
    EXPECT_EQ(host.impl().ShadowCount(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Spans, ServicePeerIdleBoundTest,
    ::testing::Values(IdleSpans{"JustBeforeTheBound", kBound - seconds(1), false, {}, false},
                      IdleSpans{"AtTheBound", kBound, false, {}, true},
                      IdleSpans{"PastTheBound", kBound / 2, false, kBound, true},
                      IdleSpans{"AFrameStartsItAgain", kBound / 2, true, kBound - seconds(1),
                                false}),
    [](const auto& info) { return std::string(info.param.name); });

// The service's own calls renew nothing of a peer's bundle: one that waits
// for its answer holds the bundle until it ends, and the idle time still
// runs from the peer's own last frame. However often the service tells a
// silent peer something new, the bundle goes at the bound.
class ServicePeerSilentTest : public ServicePeerReapTest {
 protected:
  // The host renews the service's token; the held peer is told of it.
  void RenewToken(std::size_t told) {
    host.service().UpdateAccessToken("refreshed-token-91c4d7e0b2-" + std::to_string(told));
    ASSERT_TRUE(pipe.PumpUntil([&] {
      return pipe.RequestsTo<RpcType::UpdateAccessToken, client::UpdateAccessTokenRPCRequest>(
                     kOwnPeer)
                 .size() > told;
    }));
  }
  void SetUp() override {
    ServicePeerReapTest::SetUp();
    pipe.AddPeer(kOwnPeer, ServiceTestHost::kUID, "hw-peer-7")
        .SignIn(host.server().Address(), ServiceTestHost::kAccessToken);
    pipe.Hold(kOwnPeer);
  }
};

TEST_F(ServicePeerSilentTest, APendingCallHoldsTheBundleOnlyUntilItEnds) {
  RenewToken(0);
  IdleFor(kBound + seconds(1));
  EXPECT_EQ(host.impl().PeerBundleCount(), 1u) << "the call still waited for its answer";
  pipe.Heartbeat();
  EXPECT_EQ(host.impl().PeerBundleCount(), 0u) << "the ended call renewed the bundle";
}

TEST_F(ServicePeerSilentTest, TheServicesCallsToASilentPeerKeepItsBundleNoLonger) {
  for (std::size_t told = 0; told < 4; ++told) {
    RenewToken(told);
    IdleFor(kBound / 4);
    if (told < 3) {
      EXPECT_EQ(host.impl().PeerBundleCount(), 1u) << told;
    }
  }
  pipe.Heartbeat();
  EXPECT_EQ(host.impl().PeerBundleCount(), 0u) << "the service's calls kept the silent peer";
}

// A process given an ended peer's number once the bound has passed gets
// nothing of that peer's proof: neither the service's device key nor its
// renewed token.
TEST_F(ServicePeerReapTest, AProofGoesWithItsBundle) {
  for (const std::chrono::nanoseconds idle : {kBound, kBound + std::chrono::hours(1)}) {
    SCOPED_TRACE(idle.count());
    pipe.AddPeer(kOwnPeer, ServiceTestHost::kUID, "hw-peer-7")
        .SignIn(host.server().Address(), ServiceTestHost::kAccessToken);
    pipe.RemovePeer(kOwnPeer);
    IdleFor(idle);
    ASSERT_EQ(host.impl().PeerBundleCount(), 0u);

    HostilePeer reuser(pipe, kOwnPeer);
    EXPECT_FALSE(reuser.TakeDeviceKey(ServiceTestHost::kUID));
    const std::size_t heard = reuser.HeardAccessTokens().size();
    host.service().UpdateAccessToken("refreshed-token-91c4d7e0b2");
    host.pump().Pump(3);
    EXPECT_EQ(reuser.HeardAccessTokens().size(), heard);
    pipe.RemovePeer(kOwnPeer);
    IdleFor(kBound);
  }
}

// A guest's device is never opened again once its shadow goes: its
// secret-store record and its place on the list of guest keys go with it,
// however the shadow goes.
enum class GuestShadowEnd { kTheReap, kTheShadowBound, kUninitAndTheNextInit };

class ServiceGuestRecordsTest : public ServicePeerReapTest {
 protected:
  std::set<std::string> Records() {
    const std::vector<std::string> keys = host.secrets().Keys();
    return {keys.begin(), keys.end()};
  }
  // A guest of another user, signed in at the service's server, with its
  // device key served.
  testing::PeerInstance& SignInGuest() {
    const std::string token = "guest-token-5b8e01";
    host.server().ExpectAccessToken("bob", token);
    testing::PeerInstance& guest = pipe.AddPeer(kOtherPeer, "bob", "hw-peer-8");
    client::SetInitUserArgsRPCRequest args = guest.InitArgs(host.server().Address(), token);
    args.set_is_ephemeral(true);
    guest.SetInitUserArgs(args);
    guest.EnsureDeviceKey();
    return guest;
  }
  void Restart() {
    host.service().Uninit();
    ASSERT_TRUE(host.InitAndSignIn());
    host.UseManualClock();
  }
};

class ServiceGuestRecordTest : public ServiceGuestRecordsTest,
                               public ::testing::WithParamInterface<GuestShadowEnd> {};

TEST_P(ServiceGuestRecordTest, AGuestsRecordGoesWithItsShadow) {
  const std::set<std::string> baseline = Records();
  testing::PeerInstance& guest = SignInGuest();
  ASSERT_TRUE(pipe.PumpUntil([&] { return Records().size() > baseline.size(); }))
      << "the guest's record was never stored";

  switch (GetParam()) {
    case GuestShadowEnd::kTheShadowBound:
      // The peer names more users than it may keep shadows of: the
      // guest's, used least recently, goes while the peer stays.
      for (std::size_t i = 0; i < ServiceHandler::kMaxShadowsPerPeer; ++i) {
        client::SetInitUserArgsRPCRequest other =
            guest.InitArgs("https://keys.invalid", "other-token");
        other.set_uid("other-" + std::to_string(i));
        guest.SetInitUserArgs(other);
      }
      [[fallthrough]];
    case GuestShadowEnd::kTheReap:
      pipe.RemovePeer(kOtherPeer);
      IdleFor(kBound);
      break;
    case GuestShadowEnd::kUninitAndTheNextInit:
      pipe.RemovePeer(kOtherPeer);
      ASSERT_NO_FATAL_FAILURE(Restart());
      break;
  }
  EXPECT_EQ(host.impl().ShadowCount(), 0u);
  EXPECT_TRUE(pipe.PumpUntil([&] { return Records() == baseline; }))
      << Records().size() << " records, " << baseline.size() << " before";
}

INSTANTIATE_TEST_SUITE_P(Ends, ServiceGuestRecordTest,
                         ::testing::Values(GuestShadowEnd::kTheReap,
                                           GuestShadowEnd::kTheShadowBound,
                                           GuestShadowEnd::kUninitAndTheNextInit),
                         [](const auto& info) {
                           switch (info.param) {
                             case GuestShadowEnd::kTheReap:
                               return std::string("TheReap");
                             case GuestShadowEnd::kTheShadowBound:
                               return std::string("TheShadowBound");
                             case GuestShadowEnd::kUninitAndTheNextInit:
                               return std::string("UninitAndTheNextInit");
                           }
                           return std::string();
                         });

// A guest's record the store refuses to delete as its shadow goes stays
// listed: the next start, with a store that deletes again, removes it.
class ServiceGuestRecordRefusedTest : public ServiceGuestRecordsTest,
                                      public ::testing::WithParamInterface<GuestShadowEnd> {};

TEST_P(ServiceGuestRecordRefusedTest, ARecordWhoseDeleteWasRefusedGoesAtTheNextStart) {
  const std::set<std::string> baseline = Records();
  SignInGuest();
  std::string record;
  ASSERT_TRUE(pipe.PumpUntil([&] {
    for (const std::string& key : Records()) {
      if (baseline.count(key) == 0 &&
          key.find(Phase2LocalDeviceKeyPoster::SlottedEphemeralList()) == std::string::npos) {
        record = key;
      }
    }
    return !record.empty();
  })) << "the guest's record was never stored";

  host.secrets().ThrowOnDeleteOf(record);
  pipe.RemovePeer(kOtherPeer);
  if (GetParam() == GuestShadowEnd::kTheReap) {
    IdleFor(kBound);
  } else {
    host.service().Uninit();
  }
  host.pump().Pump(3);
  ASSERT_EQ(Records().count(record), 1u) << "the store deleted a record it was told to refuse";
  host.secrets().ThrowOnDeleteOf("");

  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_TRUE(pipe.PumpUntil([&] { return Records() == baseline; }))
      << Records().size() << " records, " << baseline.size() << " before";
}

INSTANTIATE_TEST_SUITE_P(Ends, ServiceGuestRecordRefusedTest,
                         ::testing::Values(GuestShadowEnd::kTheReap,
                                           GuestShadowEnd::kUninitAndTheNextInit),
                         [](const auto& info) {
                           return std::string(info.param == GuestShadowEnd::kTheReap
                                                  ? "TheReap"
                                                  : "UninitAndTheNextInit");
                         });

// Guest keys an earlier life listed for its shadows, and never deleted
// (it ended before it could), go at the next start: no shadow of a later
// life opens them. The service's own records stay.
TEST_F(ServiceGuestRecordsTest, TheGuestKeysAnEarlierLifeListedGoAtTheStart) {
  const std::set<std::string> baseline = Records();
  // The test host's key server is a development one: the names the
  // library stores carry its prefix.
  testing::DirectTaskHost direct;
  direct.secret_store = &host.secrets();
  ManagerSecretStoreWrapper store(direct, true);
  client::SavedEphemeralDeviceKeys listed;
  for (const char* name : {"phase2:earlier-guest-1", "phase2:earlier-guest-2"}) {
    store.Set(name, {1, 2, 3});
    listed.add_keys(name);
  }
  StoreEphemeralKeyList(store, Phase2LocalDeviceKeyPoster::SlottedEphemeralList(), listed);
  ASSERT_EQ(Records().size(), baseline.size() + 3);

  Restart();
  EXPECT_TRUE(pipe.PumpUntil([&] { return Records() == baseline; }))
      << Records().size() << " records, " << baseline.size() << " before";
}

}  // namespace
}  // namespace jexobase
