// One-shot mode against a key server that answers a contact look-up on its
// signed device header alone. The service signs the look-up that proves a
// peer's token with the escrow device itself, so such a server's answer
// says nothing of the token: a peer that names carol with a forged token,
// or with bob's, must still be handed nothing of carol's.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "client/rpc_requests.pb.h"
#include "support/call_log.h"
#include "support/fake_key_server.h"
#include "support/freed_secret_watch.h"
#include "support/peer_instance.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/unrooted_user.h"

namespace jexobase {
namespace {

using testing::FakeKeyServer;
using testing::PeerInstance;
using testing::ServicePeerPipe;
using testing::ServiceTestHost;

constexpr std::uint64_t kPeer = 7;
const UserID kCarol{"carol"};
const std::string kCarolToken = "carol-token-3b9e27";
const UserID kBob{"bob"};
const std::string kBobToken = "bob-token-81c0d4";

struct NotCarolsToken {
  const char* name;
  std::string token;
};

void PrintTo(const NotCarolsToken& row, std::ostream* os) { *os << row.name; }

class EscrowBorrowTokenScenarioTest : public ::testing::TestWithParam<NotCarolsToken> {
 protected:
  void SetUp() override {
    host.server().ExpectAccessToken(ServiceTestHost::kUID, ServiceTestHost::kAccessToken);
    host.server().ExpectAccessToken(kCarol, kCarolToken);
    host.server().ExpectAccessToken(kBob, kBobToken);
    testing::ServeUnrootedUser(host.server().StoreChains(), ServiceTestHost::kUID);
    ASSERT_TRUE(host.InitAndSignIn());
    const testing::RecordedCall provisioned = host.Answer(
        "OnProvisionFirstDevice", [this] { host.service().ProvisionFirstDevice("first-1"); });
    ASSERT_FALSE(provisioned.error) << provisioned.error->printf();
    host.WatchSignedInSecrets(ServiceTestHost::kUID);
    escrow = host.server().GiveEscrowDevice(kCarol, ServiceTestHost::kUID);
    host.server().AnswerContactsByDeviceAlone();
  }

  ServiceTestHost host;
  ServicePeerPipe pipe{host};
  std::optional<FakeKeyServer::EscrowDevice> escrow;
  PeerInstance& mallory = pipe.AddPeer(kPeer, kCarol, "hw-mallory");
};

TEST_P(EscrowBorrowTokenScenarioTest, APeerWithoutCarolsTokenBorrowsNothingOfHers) {
  client::SetInitUserArgsRPCRequest request;
  {
    const testing_util::HostSide peer_side;
    request = mallory.InitArgs(host.server().Address(), GetParam().token);
    request.set_oneshot(true);
  }
  EXPECT_ANY_THROW(mallory.SetInitUserArgs(request));
  EXPECT_ANY_THROW(mallory.EnsureDeviceKey());
  EXPECT_FALSE(mallory.provider.HasDeviceKey()) << "the peer was handed carol's escrow device";
}

INSTANTIATE_TEST_SUITE_P(ForgedOrAnotherUsers, EscrowBorrowTokenScenarioTest,
                         ::testing::Values(NotCarolsToken{"Finding_ForgedToken",
                                                          "forged-token-0000"},
                                           NotCarolsToken{"Finding_BobsToken", kBobToken}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
