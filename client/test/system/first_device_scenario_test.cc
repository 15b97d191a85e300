// A user's first device, service and meeting facade, as its host drives
// them: sign-in, the first device provisioned, a backup key made; then the
// host process starts again over the same secret store and database
// directory and comes back signed in as the same device, posting nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "api/device_type.h"
#include "system/identity_scenario.h"

namespace jexobase::testing {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

class FirstDeviceScenarioTest : public IdentityScenario {};

TEST_F(FirstDeviceScenarioTest, TheFirstDeviceRootsTheChainAndARestartComesBackAsIt) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  ASSERT_NO_FATAL_FAILURE(SignInTheFirstDevice(*a));

  const JBDeviceID id = a->ServiceDeviceID();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(backup_.backup_key.size(), 39u);
  EXPECT_EQ(backup_.device.type, DeviceType::BACKUP_KEY);
  // The root, then the backup key's device.
  EXPECT_EQ(ChainLength(), 2u);
  const IdentityAndDevices before = Listing(*a);
  EXPECT_EQ(before.seqno, 2u);
  EXPECT_TRUE(before.has_current_device);
  EXPECT_EQ(before.current_device.device_id, id);
  EXPECT_EQ(before.current_device_name, "laptop-a");
  EXPECT_TRUE(before.has_backup_key);
  EXPECT_TRUE(
      a->Facade([&](IJexobase& f) { return f.GetHasDeviceKeyInSecretStore(kUID, "hw-a"); }));

  // What the device keeps: each instance's device key in the secret store,
  // the service's database in the cache directory.
  const std::set<std::string> phase1 = SecretsNamed(*a, "JDK1:");
  const std::set<std::string> phase2 = SecretsNamed(*a, "JDK2:");
  EXPECT_THAT(phase1, SizeIs(1));
  EXPECT_THAT(phase2, ::testing::Not(IsEmpty()));
  const std::set<std::string> databases = DatabaseFiles(*a);
  EXPECT_THAT(databases, SizeIs(1));
  const std::size_t posted_keys = server_.PostedDeviceKeys().size();
  const std::size_t posted_links = server_.PostedLinks().size();

  a->Restart();
  ASSERT_TRUE(a->SignIn());

  EXPECT_EQ(a->ServiceDeviceID(), id);
  EXPECT_EQ(EnsureResult(*a), Provisioned::ALREADY_PROVISIONED);
  const IdentityAndDevices after = Listing(*a);
  EXPECT_EQ(after.seqno, before.seqno);
  EXPECT_TRUE(after.has_current_device);
  EXPECT_EQ(after.current_device.device_id, id);
  EXPECT_EQ(after.current_device.rotated_at, before.current_device.rotated_at);
  EXPECT_TRUE(after.has_backup_key);
  EXPECT_TRUE(
      a->Facade([&](IJexobase& f) { return f.GetHasDeviceKeyInSecretStore(kUID, "hw-a"); }));
  // Both keys came back from the secret store: nothing new was posted or
  // stored, and the service reopened its database.
  EXPECT_EQ(server_.PostedDeviceKeys().size(), posted_keys);
  EXPECT_EQ(server_.PostedLinks().size(), posted_links);
  EXPECT_EQ(ChainLength(), 2u);
  EXPECT_EQ(SecretsNamed(*a, "JDK1:"), phase1);
  EXPECT_EQ(SecretsNamed(*a, "JDK2:"), phase2);
  EXPECT_EQ(DatabaseFiles(*a), databases);
  // The facade speaks no IPC, and the service has no peer: the host had
  // no frame to carry between the two.
  EXPECT_EQ(a->service_app().log().Count("SendIPCMessage"), 0u);
  EXPECT_EQ(a->facade_app().log().Count("SendIPCMessage"), 0u);
}

}  // namespace
}  // namespace jexobase::testing
