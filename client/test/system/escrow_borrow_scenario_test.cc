// One-shot mode end to end: a peer of a user whose escrow device is boxed
// for the service's user asks for that device at the service's key server,
// with its own token, over the host's pipe. The service loads the user with
// its own loader and device, opens the box with its own per-user key, proves
// the peer's token by the key-wrapping key of one of the user's own devices,
// and hands the peer the escrow device; a refused proof leaves nothing
// behind, so the peer may ask again.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/jb_device_id.h"
#include "client/rpc_requests.pb.h"
#include "core/chain_type.h"
#include "core/context.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/settled_key_load.h"
#include "raradiver/v1/raradiver.pb.h"
#include "runtime/global_context.h"
#include "service/service.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/user.h"
#include "support/call_log.h"
#include "support/escrow_holder_fixture.h"
#include "support/fake_key_server.h"
#include "support/fake_web_service.h"
#include "support/freed_secret_watch.h"
#include "support/patience.h"
#include "support/peer_instance.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/thread_states.h"
#include "support/unrooted_user.h"

namespace jexobase {
namespace {

using testing::DeviceKeyBytes;
using testing::FakeKeyServer;
using testing::kBobToken;
using testing::kCarol;
using testing::kCarolToken;
using testing::PeerInstance;
using testing::ServiceTestHost;

constexpr std::uint64_t kCarolsPeer = 7;

class EscrowBorrowScenarioTest : public testing::EscrowHolderServiceTest {
 protected:
  client::SetInitUserArgsRPCRequest oneShot(const std::string& token) {
    return EscrowHolderServiceTest::oneShot(carol, token);
  }

  // A fresh user's peer borrows an escrow device the service's user boxes
  // for its latest generation.
  void expectAFreshUserBorrows() {
    const UserID erin("erin");
    host.server().ExpectAccessToken(erin, "erin-token");
    const FakeKeyServer::EscrowDevice erins =
        host.server().GiveEscrowDevice(erin, ServiceTestHost::kUID);
    PeerInstance& borrower = pipe.AddPeer(kCarolsPeer + 1, erin, "hw-erin");
    borrower.SetInitUserArgs(EscrowHolderServiceTest::oneShot(borrower, "erin-token"));
    borrower.EnsureDeviceKey();
    ASSERT_TRUE(borrower.provider.HasDeviceKey());
    const testing_util::HostSide test_side;
    EXPECT_EQ(DeviceKeyBytes(borrower.provider.GetDeviceKey()), DeviceKeyBytes(erins.key));
  }

  void expectBorrowed() {
    ASSERT_TRUE(carol.provider.HasDeviceKey());
    {
      // The test's own copies.
      const testing_util::HostSide test_side;
      EXPECT_EQ(DeviceKeyBytes(carol.provider.GetDeviceKey()), DeviceKeyBytes(escrow->key));
      EXPECT_EQ(carol.gctx().GetJBDeviceIDAllowEmpty(), JBDeviceID(escrow->device_id));
    }
    // The borrowed device works: the service loads as carol's escrow
    // device for her peer.
    EXPECT_EQ(carol.LoadUser(LoadUserArg(kCarol))->GetSeqno(),
              host.server().StoreChains().Chain(ChainType::USER, kCarol).size());
    // Carol's token asked for the key-wrapping key of her own device
    // alone, never of the escrow device (nobody posts one for it), and no
    // device key was posted.
    const testing_util::HostSide test_side;
    for (const testing::KeyServerRequest& request : host.server().Requests()) {
      if (request.path != "kwk") continue;
      raradiver::v1::GetKeyWrappingKeyRequest asked;
      ASSERT_TRUE(asked.ParseFromString(request.arg));
      if (asked.access_token().token() != kCarolToken) continue;
      EXPECT_NE(asked.device_id().device_id(), JBDeviceID(escrow->device_id).ToHexString());
    }
    for (const auto& posted : host.server().PostedDeviceKeys()) {
      EXPECT_NE(posted.uid().uid(), static_cast<const std::string&>(kCarol));
    }
  }

  PeerInstance& carol = pipe.AddPeer(kCarolsPeer, kCarol, "hw-carol");
};

TEST_F(EscrowBorrowScenarioTest, AGenuinePeerBorrowsTheEscrowDeviceBoxedForTheServicesUser) {
  carol.SetInitUserArgs(oneShot(kCarolToken));
  carol.EnsureDeviceKey();
  expectBorrowed();
}

// A genuine peer of the service's own user asking one-shot is refused (here
// as a peer of any user without an escrow device boxed for the service's
// user is), and nothing is left of the claim: that user's peer uses the
// service's device, which its next claim is handed; a borrower is served as
// before.
TEST_F(EscrowBorrowScenarioTest, APeerOfTheServicesUserIsRefusedOneShot) {
  PeerInstance& alice = pipe.AddPeer(kCarolsPeer + 2, ServiceTestHost::kUID, "hw-alice");
  EXPECT_ANY_THROW(
      alice.SetInitUserArgs(EscrowHolderServiceTest::oneShot(alice, ServiceTestHost::kAccessToken)));
  EXPECT_ANY_THROW(alice.EnsureDeviceKey()) << "a shadow outlived its refused set-up";
  alice.SignIn(host.server().Address(), ServiceTestHost::kAccessToken);
  ASSERT_TRUE(alice.provider.HasDeviceKey());
  {
    // The test's own copies.
    const testing_util::HostSide test_side;
    EXPECT_EQ(DeviceKeyBytes(alice.provider.GetDeviceKey()),
              DeviceKeyBytes(host.impl().GetDeviceKeyProvider()->GetDeviceKey()));
  }

  carol.SetInitUserArgs(oneShot(kCarolToken));
  carol.EnsureDeviceKey();
  expectBorrowed();
}

// The first proof fails; the peer is handed nothing, no shadow is left
// behind, and its next request with its own token borrows the device.
struct FailedProofCase {
  const char* name;
  std::string token;
  // Makes the server fail the proof in a way of its own; may be empty.
  std::function<void(FakeKeyServer&)> fail;
};

void PrintTo(const FailedProofCase& row, std::ostream* os) { *os << row.name; }

class EscrowBorrowRetryScenarioTest : public EscrowBorrowScenarioTest,
                                      public ::testing::WithParamInterface<FailedProofCase> {};

TEST_P(EscrowBorrowRetryScenarioTest, AfterAFailedProofThePeerCanAskAgain) {
  if (GetParam().fail) GetParam().fail(host.server());
  EXPECT_ANY_THROW(carol.SetInitUserArgs(oneShot(GetParam().token)));
  EXPECT_ANY_THROW(carol.EnsureDeviceKey()) << "a shadow outlived its failed set-up";
  EXPECT_FALSE(carol.provider.HasDeviceKey());

  carol.SetInitUserArgs(oneShot(kCarolToken));
  carol.EnsureDeviceKey();
  expectBorrowed();
}

// The service rotates its device key, and with it its per-user key. Every
// read keyed with the service's key inside the rotation's window (after its
// link is posted, before its new key is installed) waits for the rotation
// and opens the new generation's seed with the new key: a context of the
// service's own made before the window or inside it, and a read taking the
// key as a request does (a borrow's load, a peer's). An escrow device then
// boxed for that generation is borrowed.
TEST_F(EscrowBorrowScenarioTest, ABoxForTheKeyOfARotationIsOpenedAfterALoadDuringIt) {
  // The test's own copies of the service's keys.
  const auto keyOf = [](const std::shared_ptr<Context>& ctx) {
    const testing_util::HostSide test_side;
    return DeviceKeyBytes(ctx->GetDeviceKey());
  };
  const std::shared_ptr<Context> made_before = host.WorkerCtx();
  const std::string old_key = keyOf(made_before);
  const auto seedOfGenerationTwo = [&](const std::shared_ptr<Context>& ctx) {
    return host.impl()
        .GetGCtx()
        ->GetUserLoader()
        ->LoadUser(ctx, LoadUserArg(ServiceTestHost::kUID).SetForceLatest())
        ->GetPUKWithSeed(2)
        .has_value();
  };
  struct WindowLoad {
    const char* name;
    std::function<bool()> load;
  };
  const std::vector<WindowLoad> loads = {
      {"AContextOfTheServiceMadeBeforeTheRotation",
       [&] { return seedOfGenerationTwo(made_before); }},
      {"AContextOfTheServiceMadeInsideTheWindow",
       [&] { return seedOfGenerationTwo(host.WorkerCtx()); }},
      {"ARequestsRead",
       [&] {
         return LoadWithSettledKey(host.WorkerCtx(), *host.impl().GetDeviceKeyProvider(),
                                   seedOfGenerationTwo);
       }},
  };
  std::vector<std::future<bool>> outcomes;
  host.secrets().DuringSet(2, [&] {
    // The rotation waits for this write of its finished record: its link
    // is posted, and the service's key is still the old one.
    ASSERT_EQ(host.server().StoreChains().Chain(ChainType::USER, ServiceTestHost::kUID).size(), 2U);
    ASSERT_EQ(keyOf(host.WorkerCtx()), old_key);
    for (const WindowLoad& load : loads) {
      outcomes.push_back(std::async(std::launch::async, load.load));
    }
    // Each waits for the rotation, which waits for this write.
    ASSERT_TRUE(testing::WaitUntilOtherThreadsAsleep(std::chrono::steady_clock::now() +
                                                     testing::kPatience));
    for (std::size_t i = 0; i < loads.size(); ++i) {
      EXPECT_NE(outcomes[i].wait_for(std::chrono::seconds(0)), std::future_status::ready)
          << loads[i].name << " read with the service's key inside the rotation";
    }
  });
  const testing::RecordedCall rotated =
      host.Answer("OnRotateDeviceKey", [&] { host.service().RotateDeviceKey("rotate"); });
  ASSERT_FALSE(rotated.error) << rotated.error->printf();
  ASSERT_EQ(outcomes.size(), loads.size()) << "the rotation wrote its record once only";
  ASSERT_NE(keyOf(host.WorkerCtx()), old_key);
  for (std::size_t i = 0; i < loads.size(); ++i) {
    ASSERT_TRUE(host.PumpUntil(
        [&] { return outcomes[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
        << loads[i].name;
    EXPECT_TRUE(outcomes[i].get()) << loads[i].name << " missed the rotation's seed";
  }

  expectAFreshUserBorrows();
}

// A rotation that fails after its link is posted (the host refuses the
// write of its finished record) leaves the service working: its later
// loads open the latest generation's seed and a fresh user's borrow of a
// box for that generation succeeds.
TEST_F(EscrowBorrowScenarioTest, ARotationFailingAfterItsLinkKeepsNothingFailed) {
  host.secrets().ThrowOnSet(2);
  const testing::RecordedCall rotated =
      host.Answer("OnRotateDeviceKey", [&] { host.service().RotateDeviceKey("rotate"); });
  ASSERT_EQ(host.server().StoreChains().Chain(ChainType::USER, ServiceTestHost::kUID).size(), 2U);
  EXPECT_TRUE(rotated.error) << "a rotation whose record was refused was reported done";
  std::future<bool> latest = std::async(std::launch::async, [&] {
    return host.impl()
        .GetGCtx()
        ->GetUserLoader()
        ->LoadUser(host.WorkerCtx(), LoadUserArg(ServiceTestHost::kUID).SetForceLatest())
        ->GetPUKWithSeed(2)
        .has_value();
  });
  ASSERT_TRUE(host.PumpUntil(
      [&] { return latest.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(latest.get()) << "the service lost its latest generation";
  expectAFreshUserBorrows();
}

INSTANTIATE_TEST_SUITE_P(
    FirstProof, EscrowBorrowRetryScenarioTest,
    ::testing::Values(FailedProofCase{"ForgedToken", "forged-token-0000", nullptr},
                      FailedProofCase{"AnotherUsersToken", kBobToken, nullptr},
                      FailedProofCase{"KeyNotFoundOnce", kCarolToken,
                                      [](FakeKeyServer& server) {
                                        server.FailNextRequests(
                                            "kwk", FakeKeyServer::Error(404, -1, "not now"), 1);
                                      }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
