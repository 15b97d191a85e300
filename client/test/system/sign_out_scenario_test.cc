// A device that signs out for good: B revokes itself, its service logs the
// user out and deprovisions the device, and its host signs the user out of
// the meeting facade. What is cleared is gone from the secret store, the
// host's memory store and the key server's chain; a new sign-in on the same
// device then starts as a device the user has never had.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "system/identity_scenario.h"

namespace jexobase::testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

class SignOutScenarioTest : public IdentityScenario {};

// Whether the host's memory store holds a cached device secret.
bool HoldsCachedDeviceSecret(SystemDevice& device) {
  for (const std::string& key : device.memory().Keys()) {
    if (key.rfind("dkc_", 0) == 0) return true;
  }
  return false;
}

TEST_F(SignOutScenarioTest, ASignedOutDeviceKeepsNoSecretsAndSignsInAgainAsANewDevice) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  const std::unique_ptr<SystemDevice> b = NewDevice("hw-b", "phone-b");
  ASSERT_NO_FATAL_FAILURE(SignInTheFirstDevice(*a));
  ASSERT_TRUE(b->SignIn());
  ASSERT_EQ(EnsureResult(*b), Provisioned::JUST_PROVISIONED);
  const IdentityAndDevices shown = Listing(*a);
  ExpectSuccess(a->Answer("OnReviewIdentityAndDevices", [&](IService& s) {
    s.ReviewIdentityAndDevices("review", shown.seqno, {}, false);
  }));

  const JBDeviceID old_id = b->ServiceDeviceID();
  const std::set<std::string> old_device_keys = SecretsNamed(*b, "JDK2:");
  const std::set<std::string> facade_keys = SecretsNamed(*b, "JDK1:");
  ASSERT_THAT(old_device_keys, Not(IsEmpty()));
  ASSERT_THAT(facade_keys, SizeIs(1));
  ASSERT_TRUE(HoldsCachedDeviceSecret(*b));
  const std::set<std::string> old_databases = DatabaseFiles(*b);
  ASSERT_THAT(old_databases, SizeIs(1));

  // B signs out for good: it revokes itself, the load that follows logs it
  // out, and its host then signs the user out of the facade too.
  ExpectSuccess(
      b->Answer("OnRevokeDevice", [&](IService& s) { s.RevokeDevice("leave", {old_id}); }));
  ASSERT_TRUE(
      WaitUntil([&] { return b->service_app().log().Count("OnLogoutAndDeprovision") > 0; }));
  b->Facade([&](IJexobase& f) { f.Logout(kUID, b->hardware_id()); });
  ASSERT_TRUE(WaitUntil([&] { return !HoldsCachedDeviceSecret(*b); }));

  // The service forgot the device: its id, and every device secret and
  // identity-provider record it kept in the secret store. The facade's own
  // key stays there; its sign-out only drops the copy the host kept in
  // memory.
  EXPECT_TRUE(b->ServiceDeviceID().empty());
  ASSERT_TRUE(WaitUntil([&] { return SecretsNamed(*b, "JDK2:").empty(); }));
  EXPECT_THAT(SecretsNamed(*b, "JIDPD:"), IsEmpty());
  EXPECT_EQ(SecretsNamed(*b, "JDK1:"), facade_keys);
  // The chain lists B as revoked, for A as for the key server.
  EXPECT_THAT(Listing(*a).devices, Contains(AllOf(Field(&BasicUserDeviceInfo::device_id, old_id),
                                                  Field(&BasicUserDeviceInfo::chain_flag, false))));

  // A new sign-in on the same device starts clean: a new device key and id,
  // a database of its own, and a device that must join the chain again. It
  // is made on new instances: a service stays signed in once it was, and
  // answers a second sign-in without making a device key.
  b->Restart();
  ASSERT_TRUE(b->SignIn());
  const JBDeviceID new_id = b->ServiceDeviceID();
  EXPECT_FALSE(new_id.empty());
  EXPECT_NE(new_id, old_id);
  const std::set<std::string> new_device_keys = SecretsNamed(*b, "JDK2:");
  EXPECT_THAT(new_device_keys, Not(IsEmpty()));
  EXPECT_EQ(EnsureResult(*b), Provisioned::JUST_PROVISIONED);
  std::set<std::string> databases = DatabaseFiles(*b);
  for (const std::string& old : old_databases) databases.erase(old);
  EXPECT_THAT(databases, SizeIs(1));
  EXPECT_THAT(Listing(*a).devices, Contains(AllOf(Field(&BasicUserDeviceInfo::device_id, new_id),
                                                  Field(&BasicUserDeviceInfo::unreviewed, true))));
}

}  // namespace
}  // namespace jexobase::testing
