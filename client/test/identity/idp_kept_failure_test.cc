// Every cache of the identity-provider manager that keeps a failure keeps it
// only for a while: once the provider or DNS recovers and the failure is
// due, the next asker reaches the host again.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/client_exception.h"
#include "identity/idp_manager_test_env.h"
#include "support/civil_steps.h"
#include "util/fqdn.h"

namespace jexobase::testing {
namespace {

const FQDN kADN("corp.example.com");
const FQDN kIdp("idp.example.net");
const std::string kRecord = "v=jexoadn " + IdpManagerTestEnv::kCloudID + "=idp.example.net";

struct Case {
  std::string name;
  // Makes the host fail the next making, and answer the one after.
  std::function<void(IdpManagerTestEnv&)> fail_then_recover;
  // The manager's answer through its cache: true when it succeeded.
  std::function<bool(IdpManagerTestEnv&)> ask;
  // How often the host was asked so far.
  std::function<std::size_t(IdpManagerTestEnv&)> asked;
};

bool succeeds(const std::function<void()>& call) {
  try {
    call();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The delegation check, whose first lookups DNS answers with `first`
// (`times` of them), and with the delegation after.
Case delegationCase(std::string name, const FakeDNSAnswer& first, int times) {
  return {
      std::move(name),
      [first, times](IdpManagerTestEnv& env) {
        for (int i = 0; i < times; ++i) env.web().PushDNSAnswer(first);
        env.web().PushDNSAnswer(FakeDNSAnswer::Records({kRecord}));
      },
      [](IdpManagerTestEnv& env) {
        return succeeds([&] { env.manager.checkValidDelegation(env.WorkerCtx(), 0, kADN, kIdp); });
      },
      [](IdpManagerTestEnv& env) { return env.web().DNSRequests().size(); }};
}

// Every cache that keeps a failure.
std::vector<Case> keptFailureCases() {
  return {
      delegationCase("delegation records", FakeDNSAnswer::Error("SERVFAIL"), 5),
      // An answer that delegates nothing to the provider asked about refuses
      // as a failure does: the domain's records may name it later.
      delegationCase("delegation records answered empty", FakeDNSAnswer::Records({}), 1),
      delegationCase("delegation records naming another provider",
                     FakeDNSAnswer::Records(
                         {"v=jexoadn " + IdpManagerTestEnv::kCloudID + "=other-idp.example.net"}),
                     1),
      {"identity-provider client",
       [](IdpManagerTestEnv& env) {
         env.manager.make = [&env](const std::shared_ptr<Context>&,
                                   const FQDN&) -> std::unique_ptr<IIdpClient> {
           if (env.manager.makes.load() == 1) {
             throw ClientException(1, "LoadOpenIDConfiguration: time-out",
                                   static_cast<InternalErrorExtendedCode>(116));
           }
           return std::make_unique<InertIdpClient>();
         };
       },
       [](IdpManagerTestEnv& env) {
         return succeeds([&] { env.manager.getIdpClientWithCache(env.WorkerCtx(), kIdp); });
       },
       [](IdpManagerTestEnv& env) { return static_cast<std::size_t>(env.manager.makes.load()); }},
  };
}

// Makes the case's host fail once, asks through the cache, and returns how
// often the host was asked by then.
std::size_t failOnce(const Case& c, IdpManagerTestEnv& env) {
  c.fail_then_recover(env);
  EXPECT_FALSE(c.ask(env));
  const std::size_t failed = c.asked(env);
  EXPECT_GT(failed, 0u);
  return failed;
}

// The failure is kept for its minute: the host is not asked again until it
// is due, and then asked again and answered.
void expectKeptForItsLifetime(const Case& c, IdpManagerTestEnv& env, std::size_t failed) {
  env.user.clock.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(c.ask(env));
  EXPECT_EQ(c.asked(env), failed) << "asked again before the failure was due";
  env.user.clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(c.ask(env)) << "not asked again once the failure was due";
}

TEST(IdpKeptFailureTest, AFailureIsAskedForAgainOnceDue) {
  for (const Case& c : keptFailureCases()) {
    SCOPED_TRACE(c.name);
    IdpManagerTestEnv env;
    const std::size_t failed = failOnce(c, env);
    expectKeptForItsLifetime(c, env, failed);
    // The answer, a result now, is kept for good.
    const std::size_t recovered = c.asked(env);
    EXPECT_GT(recovered, failed);
    env.user.clock.Advance(std::chrono::hours(24));
    EXPECT_TRUE(c.ask(env));
    EXPECT_EQ(c.asked(env), recovered);
  }
}

// A step of the civil clock (a time server's correction) moves no kept
// failure's lifetime: set back or forward an hour, the host would be asked
// again before the failure was due.
class IdpKeptFailureCivilStepTest : public ::testing::TestWithParam<int> {};

TEST_P(IdpKeptFailureCivilStepTest, AStepOfTheCivilClockMovesNoKeptFailure) {
  for (const Case& c : keptFailureCases()) {
    SCOPED_TRACE(c.name);
    IdpManagerTestEnv env;
    const std::size_t failed = failOnce(c, env);
    env.user.clock.StepCivilTime(std::chrono::hours(GetParam()));
    expectKeptForItsLifetime(c, env, failed);
  }
}

INSTANTIATE_TEST_SUITE_P(BackOrForward, IdpKeptFailureCivilStepTest, CivilSteps(), CivilStepName);

}  // namespace
}  // namespace jexobase::testing
