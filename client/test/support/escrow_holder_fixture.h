#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/user_id.h"
#include "client/rpc_requests.pb.h"
#include "devicekeys/device_key_provider.h"
#include "service/service.h"
#include "support/call_log.h"
#include "support/fake_key_server.h"
#include "support/freed_secret_watch.h"
#include "support/locked_database_file.h"
#include "support/peer_instance.h"
#include "support/recorded_device_keys.h"
#include "support/refused_rekey.h"
#include "support/second_user.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/unrooted_user.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

// A user whose escrow device is boxed for the service's user.
inline const UserID kCarol{"carol"};
inline const std::string kCarolToken = "carol-token-3b9e27";

// The service's database: the one database file of its cache directory
// while no peer's context holds one there.
inline std::string ServiceDatabaseFile(const ServiceTestHost& host) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(host.cache_dir())) {
    if (entry.path().extension() == ".db") files.push_back(entry.path().string());
  }
  EXPECT_EQ(files.size(), 1U) << "the service's database alone is a file";
  return files.empty() ? "" : files.front();
}

// The next rotation of the service's key has its rekey of the database
// refused: once its link is posted, `locked` holds the file's write lock,
// under the key the file is under, until the test resets it.
inline void RefuseTheNextRotationsRekey(ServiceTestHost& host,
                                        std::optional<LockedDatabaseFile>& locked) {
  std::vector<DeviceKey> keys =
      RecordedDeviceKeys(host.server(), host.secrets(), ServiceTestHost::kUID);
  ASSERT_FALSE(keys.empty()) << "the service's device has a stored record";
  RefuseTheNextRekeyOf(host.server(), ServiceDatabaseFile(host), std::move(keys), locked);
}

// The service signed in, its device rooting its user's chain with the
// per-user key that carol's escrow box is sealed to, and carol given that
// escrow device at the service's key server. The key server accepts the
// service's user's, carol's and bob's own tokens.
class EscrowHolderServiceTest : public ::testing::Test {
 protected:
  // The service's context runs on the host's clock from its sign-in: its
  // own background work (the refresh of its user, first due at a random
  // second of the hour after sign-in) runs only where a row moves the
  // host's time, never in the middle of a row that holds a database file
  // locked.
  void SetUp() override {
    host.server().ExpectAccessToken(ServiceTestHost::kUID, ServiceTestHost::kAccessToken);
    host.server().ExpectAccessToken(kCarol, kCarolToken);
    host.server().ExpectAccessToken(kBob, kBobToken);
    ServeUnrootedUser(host.server().StoreChains(), ServiceTestHost::kUID);
    host.Init();
    host.UseManualClock();
    const std::size_t before = host.app().InitAnswers().size();
    host.SignIn();
    ASSERT_TRUE(host.PumpUntilAnswers(before + 1));
    ASSERT_TRUE(host.app().InitAnswers().back().success);
    const RecordedCall provisioned = host.Answer(
        "OnProvisionFirstDevice", [this] { host.service().ProvisionFirstDevice("first-1"); });
    ASSERT_FALSE(provisioned.error) << provisioned.error->printf();
    // Among them the per-user key that opens the escrow box.
    host.WatchSignedInSecrets(ServiceTestHost::kUID);
    escrow = host.server().GiveEscrowDevice(kCarol, ServiceTestHost::kUID);
  }

  // RpcType 0 in one-shot mode at the service's key server. Made on the
  // host's side: the peer's copy of its token is not the service's to wipe.
  client::SetInitUserArgsRPCRequest oneShot(PeerInstance& peer, const std::string& token) {
    const testing_util::HostSide peer_side;
    client::SetInitUserArgsRPCRequest request = peer.InitArgs(host.server().Address(), token);
    request.set_oneshot(true);
    return request;
  }

  ServiceTestHost host;
  ServicePeerPipe pipe{host};
  std::optional<FakeKeyServer::EscrowDevice> escrow;
};

}  // namespace jexobase::testing
