#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/init_user_persistent_auth_options.h"
#include "core/internal_error.h"
#include "identity/idp_manager_test_env.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "support/fake_idp.h"
#include "util/fqdn.h"

namespace jexobase::testing {
namespace {

using ::testing::Contains;

// The manager's own MakeIDPClient against the fake provider, through the
// proxy that the manager names.
class IdpClientMakingTest : public ::testing::Test {
 protected:
  IdpClientMakingTest() {
    env.web().SetHTTPHandler(idp.AsHandler());
    InitUserPersistentAuthOptions options;
    options.idp_details.idp_snapshot_path = FakeIdp::kSnapshotPath;
    env.user.gctx.setInitAuthOptions(options);
    env.manager.make = nullptr;
  }

  FakeIdp idp{"idp.test"};
  IdpManagerTestEnv env;
};

TEST_F(IdpClientMakingTest, MakesAClientWithItsConfigurationAndSnapshotPath) {
  const auto client = env.manager.getIdpClientWithCache(env.WorkerCtx(), FQDN("IdP.Test"));
  ASSERT_NE(client, nullptr);
  const auto loaded = idp.Requests();
  ASSERT_FALSE(loaded.empty());
  EXPECT_EQ(loaded[0].url, "https://idp.test/.well-known/openid-configuration");
  for (const IdpRequest& request : loaded) EXPECT_EQ(request.proxy, IdpManagerTestEnv::kProxyURL);
  EXPECT_THAT(env.Logged("MakeIDPClient"), Contains("base url: https://idp.test/"));

  EXPECT_EQ(client->GetAttestation(env.WorkerCtx(), FakeIdp::kAccessToken, false, false).token(),
            FakeIdp::kAttestationToken);
  EXPECT_EQ(idp.Requests().back().path, FakeIdp::kSnapshotPath);
  EXPECT_EQ(env.manager.getIdpClientWithCache(env.WorkerCtx(), FQDN("idp.test")), client);
}

TEST_F(IdpClientMakingTest, AProviderThatFailedToLoadIsNotAskedAgain) {
  idp.FailRequests(FakeIdp::kDiscoveryPath, FakeHTTPAnswer::Status(500, "down"));
  auto get = [&] { env.manager.getIdpClientWithCache(env.WorkerCtx(), FQDN("idp.test")); };
  int first_code = 0;
  try {
    get();
    ADD_FAILURE() << "no error";
  } catch (const InternalError& e) {
    first_code = e.get_error_code();
  }
  const std::size_t asked = idp.Requests().size();
  ASSERT_GT(asked, 0u);
  try {
    get();
    ADD_FAILURE() << "no error";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.get_error_code(), first_code);
  }
  EXPECT_EQ(idp.Requests().size(), asked);
  EXPECT_EQ(env.manager.makes.load(), 1);
}

}  // namespace
}  // namespace jexobase::testing
