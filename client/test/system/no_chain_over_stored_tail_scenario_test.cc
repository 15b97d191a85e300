// A key server that denies the chain alice's first device verified (an
// empty chain, its error for an unknown user, a chain cut short, a fork),
// each after an answer the device cannot parse, as the host asks whether the
// device is provisioned and then to provision it as the first device: every
// step is refused as a rollback and no second root is posted. Then the
// user's database cannot be opened at a sign-in: the sign-in fails and says
// why, rather than starting over an empty database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "runtime/db_test_support.h"
#include "system/identity_scenario.h"

namespace jexobase::testing {
namespace {

using ::testing::HasSubstr;
using NoChain = FakeKeyServer::NoChain;

class NoChainOverStoredTailScenarioTest : public IdentityScenario {
 protected:
  std::size_t RootPosts() {
    const testing_util::HostSide host;
    return server_.Chains().post_user_root.Received().size();
  }
};

TEST_F(NoChainOverStoredTailScenarioTest, ADeniedChainIsRefusedAndNoSecondRootIsPosted) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  ASSERT_NO_FATAL_FAILURE(SignInTheFirstDevice(*a));
  ASSERT_EQ(RootPosts(), 1u);
  ASSERT_EQ(ChainLength(), 2u);

  for (const NoChain mode :
       {NoChain::kEmpty, NoChain::kNoSigchainError, NoChain::kShorter, NoChain::kFork}) {
    SCOPED_TRACE(static_cast<int>(mode));
    server_.DenyChain(kUID, mode);
    server_.FailNextRequests("sigchain", FakeHTTPAnswer::Status(200, std::string(1, '\0')), 1);
    const RecordedCall provisioned =
        a->Answer("OnDeviceIsProvisioned", [](IService& s) { s.DeviceIsProvisioned("is"); });
    ASSERT_TRUE(provisioned.error.has_value());
    EXPECT_THAT(provisioned.error->printf(), HasSubstr("not found on current chain: USER"));

    server_.FailNextRequests("sigchain", FakeHTTPAnswer::Status(200, std::string(1, '\0')), 1);
    const RecordedCall first =
        a->Answer("OnProvisionFirstDevice", [](IService& s) { s.ProvisionFirstDevice("first"); });
    EXPECT_TRUE(first.error.has_value());
    EXPECT_EQ(RootPosts(), 1u);
  }
  server_.DenyChain(kUID, std::nullopt);
  EXPECT_EQ(EnsureResult(*a), Provisioned::ALREADY_PROVISIONED);
  EXPECT_EQ(ChainLength(), 2u);
}

TEST_F(NoChainOverStoredTailScenarioTest, AnUnreachableDatabaseFailsTheSignInWithTheReason) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  ASSERT_NO_FATAL_FAILURE(SignInTheFirstDevice(*a));
  server_.DenyChain(kUID, NoChain::kEmpty);

  // The cache directory moved away, a file in its place.
  const std::filesystem::path dir = a->cache_dir();
  const std::filesystem::path moved = dir.string() + ".moved";
  std::filesystem::rename(dir, moved);
  WriteFileBytes(dir.string(), "not a directory");
  a->Restart();
  EXPECT_FALSE(a->SignIn());
  {
    // The host's copy of the answer holds its access token.
    const testing_util::HostSide host;
    const InitAnswer answer = a->service_app().InitAnswers().back();
    EXPECT_FALSE(answer.success);
    EXPECT_THAT(answer.error, HasSubstr("the user's database cannot be opened: "));
  }
  EXPECT_EQ(RootPosts(), 1u);

  // Back in place, the sign-in reads the stored tail again.
  std::filesystem::remove(dir);
  std::filesystem::rename(moved, dir);
  a->Restart();
  ASSERT_TRUE(a->SignIn());
  server_.FailNextRequests("sigchain", FakeHTTPAnswer::Status(200, std::string(1, '\0')), 1);
  const RecordedCall provisioned =
      a->Answer("OnDeviceIsProvisioned", [](IService& s) { s.DeviceIsProvisioned("is"); });
  ASSERT_TRUE(provisioned.error.has_value());
  EXPECT_THAT(provisioned.error->printf(), HasSubstr("not found on current chain: USER"));
  server_.DenyChain(kUID, std::nullopt);
}

}  // namespace
}  // namespace jexobase::testing
