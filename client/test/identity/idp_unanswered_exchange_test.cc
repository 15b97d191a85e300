// The identity provider's exchanges, the host leaving them unanswered: each
// ends in its time-out.

#include <gtest/gtest.h>

#include <string>

#include "identity/idp_client_env.h"
#include "identity/idp_manager_test_env.h"
#include "support/fake_idp.h"
#include "support/scoped_system_clock.h"
#include "support/unanswered_exchange.h"
#include "util/fqdn.h"

namespace jexobase::testing {
namespace {

const FQDN kADN("corp.example.com");
const FQDN kIdp("idp.example.net");
const std::string kDelegation = "v=jexoadn " + IdpManagerTestEnv::kCloudID + "=idp.example.net";

TEST(IdpUnansweredExchangeTest, AKeySetFetchEndsInItsTimeOut) {
  // Made before the host, so that its request layer waits on this clock.
  ScopedSystemClock library_time;
  IdpClientEnv env;
  // Answered inside the request, the discovery document is waited for on no
  // clock: the key set's is the one wait the clock ends.
  env.host.web().SetDelivery(FakeWebService::Delivery::kInCall);
  env.host.web().LeaveUnanswered(FakeIdp::kJwksPath);
  ExpectExchangeTimesOut(library_time.clock(), env.host.web(), [&] { env.Loaded(); });
}

TEST(IdpUnansweredExchangeTest, ADelegationLookupEndsInItsTimeOut) {
  ScopedSystemClock library_time;
  IdpManagerTestEnv env;
  env.web().LeaveUnanswered();
  const std::shared_ptr<Context> ctx = env.WorkerCtx();
  ExpectExchangeTimesOut(library_time.clock(), env.web(),
                         [&] { env.manager.checkValidDelegation(ctx, 0, kADN, kIdp); });
}

// A lookup the host never answered says nothing of the domain: the next
// check asks the host again at once, and the answer it then gives stands.
TEST(IdpUnansweredExchangeTest, ADelegationLookupThatTimedOutIsAskedAgainAtOnce) {
  ScopedSystemClock library_time;
  IdpManagerTestEnv env;
  env.web().PushDNSAnswer(FakeDNSAnswer::Fault(FakeAnswerFault::kNoAnswer));
  env.web().PushDNSAnswer(FakeDNSAnswer::Records({kDelegation}));
  auto check = [&] { env.manager.checkValidDelegation(env.WorkerCtx(), 0, kADN, kIdp); };
  ExpectExchangeTimesOut(library_time.clock(), env.web(), check);

  EXPECT_NO_THROW(check());
  EXPECT_NO_THROW(check());
  EXPECT_EQ(env.web().DNSRequests().size(), 2u);
}

}  // namespace
}  // namespace jexobase::testing
