// One-shot mode end to end: a peer of a user whose escrow device is boxed
// for the service's user asks for that device at the service's key server,
// with its own token, over the host's pipe. The service loads the user with
// its own loader and device, opens the box with its own per-user key, proves
// the peer's token by the key-wrapping key of one of the user's own devices,
// and hands the peer the escrow device; a refused proof leaves nothing
// behind, so the peer may ask again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "api/jb_device_id.h"
#include "client/rpc_requests.pb.h"
#include "core/chain_type.h"
#include "core/context.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/settled_key_load.h"
#include "ipc/rpc_type.h"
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
#include "support/locked_database_file.h"
#include "support/patience.h"
#include "support/peer_instance.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/thread_states.h"
#include "support/unrooted_user.h"
#include "zududur/cpp/device_key.h"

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

  // An escrow device of the service's user, boxed for that user, approved
  // by the service's device.
  void giveTheServicesUserAnEscrowDevice() {
    const testing_util::HostSide test_side;
    (void)host.server().GiveEscrowDevice(ServiceTestHost::kUID, ServiceTestHost::kUID,
                                         host.impl().GetDeviceKeyProvider()->GetDeviceKey());
  }

  PeerInstance& carol = pipe.AddPeer(kCarolsPeer, kCarol, "hw-carol");
};

TEST_F(EscrowBorrowScenarioTest, AGenuinePeerBorrowsTheEscrowDeviceBoxedForTheServicesUser) {
  carol.SetInitUserArgs(oneShot(kCarolToken));
  carol.EnsureDeviceKey();
  expectBorrowed();
}

// A genuine peer of the service's own user asking one-shot is refused with
// an error that says why, and nothing is left of the claim: that user's
// peer uses the service's device, which its next claim is handed; a
// borrower is served as before. The refusal comes once its token is
// proven, as every one-shot refusal does, whether its user has an escrow
// device or not (the service's loader opens no box of its own user's).
struct OwnUserOneShotCase {
  const char* name;
  bool user_has_an_escrow_device;
};

void PrintTo(const OwnUserOneShotCase& row, std::ostream* os) { *os << row.name; }

class EscrowBorrowOwnUserScenarioTest : public EscrowBorrowScenarioTest,
                                        public ::testing::WithParamInterface<OwnUserOneShotCase> {};

TEST_P(EscrowBorrowOwnUserScenarioTest, APeerOfTheServicesUserIsRefusedOneShot) {
  if (GetParam().user_has_an_escrow_device) giveTheServicesUserAnEscrowDevice();
  PeerInstance& alice = pipe.AddPeer(kCarolsPeer + 2, ServiceTestHost::kUID, "hw-alice");
  try {
    alice.SetInitUserArgs(EscrowHolderServiceTest::oneShot(alice, ServiceTestHost::kAccessToken));
    ADD_FAILURE() << "the service's own user was lent an escrow device";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("the service runs as that user; use its device"));
  }
  EXPECT_ANY_THROW(alice.EnsureDeviceKey()) << "a shadow outlived its refused set-up";
  EXPECT_FALSE(alice.provider.HasDeviceKey());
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

INSTANTIATE_TEST_SUITE_P(WithOrWithoutAnEscrowDevice, EscrowBorrowOwnUserScenarioTest,
                         ::testing::Values(OwnUserOneShotCase{"WithoutAnEscrowDevice", false},
                                           OwnUserOneShotCase{"WhoseUserHasAnEscrowDevice", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer with a forged token asks one-shot for the service's user and for
// carol, whose escrow device is boxed for the service's user: both are
// refused alike (the same error, the user's name aside), with as many
// token checks at the server, whether the service's user has an escrow
// device of its own or not, so that neither the answer nor its time tells
// who the service runs as, nor whose box the service can open.
class EscrowBorrowForgedClaimScenarioTest
    : public EscrowBorrowScenarioTest,
      public ::testing::WithParamInterface<OwnUserOneShotCase> {
 protected:
  struct ForgedClaim {
    bool served;
    // The key-wrapping-key requests it made.
    std::size_t checks;
    // The refusal's text, the user's name made "<user>".
    std::string refusal;
  };
  ForgedClaim forgedClaim(std::uint64_t peer_id, const UserID& uid) {
    const auto kwkRequests = [this] {
      std::size_t count = 0;
      for (const testing::KeyServerRequest& request : host.server().Requests()) {
        if (request.path == "kwk") ++count;
      }
      return count;
    };
    PeerInstance& peer = pipe.AddPeer(peer_id, uid, "hw-forger");
    const std::size_t before = kwkRequests();
    bool served = true;
    std::string refusal;
    try {
      peer.SetInitUserArgs(EscrowHolderServiceTest::oneShot(peer, "forged-token"));
    } catch (const std::exception& e) {
      served = false;
      refusal = e.what();
      for (std::size_t at; (at = refusal.find(uid)) != std::string::npos;) {
        refusal.replace(at, uid.size(), "<user>");
      }
    }
    return {served, kwkRequests() - before, refusal};
  }
};

TEST_P(EscrowBorrowForgedClaimScenarioTest, AForgedOneShotClaimTellsNotWhoTheServiceRunsAs) {
  if (GetParam().user_has_an_escrow_device) giveTheServicesUserAnEscrowDevice();
  const ForgedClaim services = forgedClaim(kCarolsPeer + 3, ServiceTestHost::kUID);
  const ForgedClaim carols = forgedClaim(kCarolsPeer + 4, kCarol);
  EXPECT_FALSE(services.served) << "a forged token was lent a device of the service's user";
  EXPECT_FALSE(carols.served) << "a forged token was lent carol's escrow device";
  EXPECT_EQ(services.checks, carols.checks)
      << "the token checks tell the service's user from carol";
  EXPECT_EQ(services.refusal, carols.refusal) << "the refusal tells the service's user from carol";
}

INSTANTIATE_TEST_SUITE_P(WithOrWithoutAnEscrowDevice, EscrowBorrowForgedClaimScenarioTest,
                         ::testing::Values(OwnUserOneShotCase{"WithoutAnEscrowDevice", false},
                                           OwnUserOneShotCase{"WhoseUserHasAnEscrowDevice", true}),
                         [](const auto& info) { return std::string(info.param.name); });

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
    ASSERT_TRUE(host.PumpUntil([&] {
      return outcomes[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    })) << loads[i].name;
    EXPECT_TRUE(outcomes[i].get()) << loads[i].name << " missed the rotation's seed";
  }

  expectAFreshUserBorrows();
}

// A peer's genuine borrow over the pipe, asked for inside the rotation's
// window (the key server stored the link, with the generation it makes,
// and holds back its answer): the service's read for it waits for the
// rotation, then opens the box for that generation with the new key.
TEST_F(EscrowBorrowScenarioTest, APeersBorrowInsideTheRotationsWindowIsServedWithTheNewKey) {
  // Heartbeats, each with the library settled after it, that a borrow not
  // held back by the rotation runs its round trips in.
  constexpr int kBeats = 40;
  const UserID erin("erin");
  host.server().ExpectAccessToken(erin, "erin-token");
  PeerInstance& borrower = pipe.AddPeer(kCarolsPeer + 1, erin, "hw-erin");
  const client::SetInitUserArgsRPCRequest args =
      EscrowHolderServiceTest::oneShot(borrower, "erin-token");
  std::optional<FakeKeyServer::EscrowDevice> erins;
  std::future<client::SetInitUserArgsRPCResponse> proof;
  bool waited = false;
  const auto throughTheWindow = [&](const std::function<bool()>& answered) {
    if (!pipe.PumpUntil([&] { return !host.server().HeldRequestIDs().empty(); })) return false;
    host.server().HoldAnswers("device/rotate", false);
    erins = host.server().GiveEscrowDevice(erin, ServiceTestHost::kUID);
    proof = borrower.StartCall<RpcType::SetInitUserArgs, client::SetInitUserArgsRPCResponse>(args);
    for (int beat = 0; beat < kBeats; ++beat) {
      pipe.Heartbeat();
      (void)testing::WaitUntilOtherThreadsAsleep(std::chrono::steady_clock::now() +
                                                 testing::kPatience);
    }
    waited = proof.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    (void)host.server().ReleaseHeld();
    return pipe.PumpUntil(answered) && pipe.PumpUntil([&] {
      return proof.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  };
  host.server().HoldAnswers("device/rotate");
  const testing::RecordedCall rotated = host.Answer(
      "OnRotateDeviceKey", [&] { host.service().RotateDeviceKey("rotate"); }, throughTheWindow);
  ASSERT_FALSE(rotated.error) << rotated.error->printf();
  ASSERT_EQ(host.server().StoreChains().Chain(ChainType::USER, ServiceTestHost::kUID).size(), 2U);
  EXPECT_TRUE(waited) << "the borrow was answered inside the rotation's window";
  ASSERT_TRUE(proof.valid());
  EXPECT_NO_THROW(proof.get());
  borrower.EnsureDeviceKey();
  ASSERT_TRUE(borrower.provider.HasDeviceKey());
  const testing_util::HostSide test_side;
  EXPECT_EQ(DeviceKeyBytes(borrower.provider.GetDeviceKey()), DeviceKeyBytes(erins->key));
}

// Where a rotation of the service's key fails: before its link (the key
// server refuses the link), past it (another process holds the database
// file at the rekey; the host refuses the finished record), or not at all
// (the key server stored the link and its answer went astray).
struct RotationFailure {
  const char* name;
  // May have another process hold the service's database file in `locked`.
  std::function<void(ServiceTestHost&, std::optional<testing::LockedDatabaseFile>& locked)> arm;
  // The chain names the new key.
  bool past_link;
  // The host hears of a failure.
  bool reported;
};

void PrintTo(const RotationFailure& row, std::ostream* os) { *os << row.name; }

// A rotation that fails at any step leaves the service working, running on
// and after a restart over its store and directory: its loads open the
// latest generation's seed the chain names, and a fresh user's borrow of a
// box for that generation succeeds.
class EscrowBorrowRotationFailureTest
    : public EscrowBorrowScenarioTest,
      public ::testing::WithParamInterface<std::tuple<RotationFailure, bool>> {
 protected:
  std::optional<testing::LockedDatabaseFile> locked;
};

TEST_P(EscrowBorrowRotationFailureTest, TheServiceWorksOnWithTheKeyTheChainNames) {
  const auto& [row, restart] = GetParam();
  const auto chainLength = [&] {
    return host.server().StoreChains().Chain(ChainType::USER, ServiceTestHost::kUID).size();
  };
  const std::size_t before = chainLength();
  row.arm(host, locked);
  const testing::RecordedCall rotated =
      host.Answer("OnRotateDeviceKey", [&] { host.service().RotateDeviceKey("rotate"); });
  locked.reset();
  host.secrets().ThrowOnSet(0);
  host.server().RestoreAnswers("device/rotate");
  ASSERT_EQ(chainLength(), before + (row.past_link ? 1 : 0));
  EXPECT_EQ(rotated.error.has_value(), row.reported)
      << (rotated.error ? rotated.error->printf() : "reported done");
  if (restart) {
    host.service().Uninit();
    ASSERT_TRUE(host.InitAndSignIn());
    host.UseManualClock();
  }
  const std::uint32_t latest = row.past_link ? 2 : 1;
  std::future<bool> opened = std::async(std::launch::async, [&] {
    const std::shared_ptr<const User> user = host.impl().GetGCtx()->GetUserLoader()->LoadUser(
        host.WorkerCtx(), LoadUserArg(ServiceTestHost::kUID).SetForceLatest());
    return user->GetPUKWithSeed(latest).has_value() && !user->GetPUKWithSeed(latest + 1);
  });
  ASSERT_TRUE(host.PumpUntil(
      [&] { return opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(opened.get()) << "the service lost its latest generation";
  expectAFreshUserBorrows();
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, EscrowBorrowRotationFailureTest,
    ::testing::Combine(
        ::testing::Values(
            RotationFailure{"LinkRefused",
                            [](ServiceTestHost& host, std::optional<testing::LockedDatabaseFile>&) {
                              host.server().FailRequests("device/rotate",
                                                         FakeKeyServer::Error(403, 9, "no"));
                            },
                            false, true},
            RotationFailure{"LinkAnswerLost",
                            [](ServiceTestHost& host, std::optional<testing::LockedDatabaseFile>&) {
                              host.server().LoseNextAnswer(
                                  "device/rotate", FakeKeyServer::Error(400, 5, "answer lost"));
                            },
                            true, false},
            RotationFailure{
                "RekeyRefused",
                [](ServiceTestHost& host, std::optional<testing::LockedDatabaseFile>& locked) {
                  testing::RefuseTheNextRotationsRekey(host, locked);
                },
                true, true},
            RotationFailure{"RecordWriteRefused",
                            [](ServiceTestHost& host, std::optional<testing::LockedDatabaseFile>&) {
                              host.secrets().ThrowOnSet(2);
                            },
                            true, true}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "ThenARestart" : "RunningOn");
    });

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
