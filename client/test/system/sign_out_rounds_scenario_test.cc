// Rounds of a device that signs in as a new device and signs out for good
// (it revokes itself, its service deprovisions it, its host signs the user
// out of the facade), then starts again: what each round made for the
// device it signed out (its database file, its secrets, its threads and
// descriptors) is given back, so the device holds after N and 4N rounds
// what it held after the first.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <set>
#include <string>

#include "support/long_run_rounds.h"
#include "support/thread_count.h"
#include "system/identity_scenario.h"

namespace jexobase::testing {
namespace {

using ::testing::IsEmpty;

class SignOutRoundsScenarioTest : public IdentityScenario {};

TEST_F(SignOutRoundsScenarioTest, RoundsOfSignInsAndSignOutsForGoodLeaveWhatTheFirstLeft) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  const std::unique_ptr<SystemDevice> b = NewDevice("hw-b", "phone-b");
  ASSERT_NO_FATAL_FAILURE(SignInTheFirstDevice(*a));
  const auto round = [&](std::size_t r) {
    SCOPED_TRACE("round " + std::to_string(r));
    b->Restart();
    ASSERT_TRUE(b->SignIn());
    ASSERT_EQ(EnsureResult(*b), Provisioned::JUST_PROVISIONED);
    const JBDeviceID id = b->ServiceDeviceID();
    const std::size_t logouts = b->service_app().log().Count("OnLogoutAndDeprovision");
    ExpectSuccess(b->Answer("OnRevokeDevice", [&](IService& s) { s.RevokeDevice("leave", {id}); }));
    ASSERT_TRUE(WaitUntil(
        [&] { return b->service_app().log().Count("OnLogoutAndDeprovision") > logouts; }));
    b->Facade([&](IJexobase& f) { f.Logout(kUID, b->hardware_id()); });
    ASSERT_TRUE(WaitUntil([&] { return SecretsNamed(*b, "JDK2:").empty(); }));
  };
  round(0);
  const std::set<std::string> databases = DatabaseFiles(*b);
  const std::size_t secrets = b->secrets().Keys().size();
  const std::size_t descriptors = OpenDescriptorCount();
  const std::size_t threads = ThreadCount();
  RunNThen4NRounds(1, round, [&](std::size_t) {
    EXPECT_EQ(DatabaseFiles(*b).size(), databases.size())
        << "the files of devices signed out for good stay in the cache directory";
    EXPECT_EQ(b->secrets().Keys().size(), secrets);
    EXPECT_THAT(SecretsNamed(*b, "JDK2:"), IsEmpty());
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    EXPECT_LE(ThreadCountOnceAtMost(threads), threads);
  });
}

}  // namespace
}  // namespace jexobase::testing
