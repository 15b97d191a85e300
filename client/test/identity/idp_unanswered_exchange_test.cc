// The identity provider's exchanges, the host leaving every request
// unanswered: each ends in its time-out on the user's clock.

#include <gtest/gtest.h>

#include "identity/idp_client_env.h"
#include "identity/idp_manager_test_env.h"
#include "support/fake_idp.h"
#include "support/unanswered_exchange.h"
#include "util/fqdn.h"

namespace jexobase::testing {
namespace {

TEST(IdpUnansweredExchangeTest, AKeySetFetchEndsInItsTimeOut) {
  IdpClientEnv env;
  env.host.curly().SetClock(&env.user.clock);
  env.host.web().LeaveUnanswered(FakeIdp::kJwksPath);
  ExpectExchangeTimesOut(env.user.clock, env.host.web(), [&] { env.Loaded(); });
}

TEST(IdpUnansweredExchangeTest, ADelegationLookupEndsInItsTimeOut) {
  IdpManagerTestEnv env;
  env.host.curly().SetClock(&env.user.clock);
  env.web().LeaveUnanswered();
  const std::shared_ptr<Context> ctx = env.WorkerCtx();
  ExpectExchangeTimesOut(env.user.clock, env.web(), [&] {
    env.manager.checkValidDelegation(ctx, 0, FQDN("corp.example.com"), FQDN("idp.example.net"));
  });
}

}  // namespace
}  // namespace jexobase::testing
