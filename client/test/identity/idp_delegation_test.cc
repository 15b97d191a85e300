#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "identity/idp_cache.h"
#include "identity/idp_manager_test_env.h"
#include "support/clock_waiting_work.h"
#include "support/internal_error_matchers.h"
#include "support/wait_for_cancel.h"
#include "transport/curl_error.h"
#include "util/build_switches.h"
#include "util/fqdn.h"

namespace jexobase::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Delegations = IdpManager::IdpDelegations;
using namespace std::chrono_literals;

// The extended code of every error rebuilt from a kept failure.
constexpr int kRebuilt = 117;

const FQDN kADN("corp.example.com");
const FQDN kIdp("idp.example.net");
const std::string kRecord = "v=jexoadn " + IdpManagerTestEnv::kCloudID + "=idp.example.net";

// How many lookups the host was asked for.
std::function<std::size_t()> dnsRequests(IdpManagerTestEnv& env) {
  return [&env] { return env.web().DNSRequests().size(); };
}

std::vector<std::string> retryLines(IdpManagerTestEnv& env) {
  std::vector<std::string> lines;
  for (const std::string& line : env.Logged("getIdpDelegationsForADN")) {
    if (line.find("curl ") == 0) lines.push_back(line);
  }
  return lines;
}

TEST(IdpDelegationTest, KeepsEveryValidRecordAndSkipsTheRest) {
  IdpManagerTestEnv env;
  env.web().PushDNSAnswer(FakeDNSAnswer::Records({
      "google-site-verification=abc",
      kRecord,
      "v=jexoadn " + IdpManagerTestEnv::kCloudID + "==broken.example",
      "V=JEXOADN " + IdpManagerTestEnv::kCloudID + "=upper.example.org",
      kRecord,
      "v=jexoadn  " + IdpManagerTestEnv::kCloudID + " = Second.Example.org ",
  }));
  EXPECT_EQ(env.manager.getIdpDelegationsForADN(env.WorkerCtx(), kADN),
            (Delegations{{0, "idp.example.net"}, {0, "second.example.org"}}));

  const auto requests = env.web().DNSRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Domain(), "corp.example.com");  // the domain's own name
  const std::vector<std::string> logged = env.Logged("getIdpDelegationsForADN");
  EXPECT_THAT(logged, ::testing::Contains("Got 6 TXT records to parse"));
  EXPECT_THAT(logged, ::testing::Contains(
                          "failed to parse record: 1: ParseDelegation: invalid format, expected a "
                          "key-value pair"));
  EXPECT_THAT(logged, ::testing::Contains("found delegation: cloud: COMMERCIAL domain: "
                                          "idp.example.net"));
  for (const std::string& line : logged) EXPECT_THAT(line, ::testing::Not(HasSubstr("upper")));
}

TEST(IdpDelegationTest, ALookupFailingFiveTimesRetriesWithDoublingWaits) {
  IdpManagerTestEnv env;
  setIsTesting(false);  // the real waits
  for (int i = 0; i < 5; ++i) env.web().PushDNSAnswer(FakeDNSAnswer::Error("SERVFAIL"));
  EXPECT_THAT(
      [&] {
        ExpectWorkPausesOn(env.user.clock, {100ms, 200ms, 400ms, 800ms}, dnsRequests(env),
                           [&] { env.manager.getIdpDelegationsForADN(env.WorkerCtx(), kADN); });
      },
      testing_util::ThrowsInternalError<CurlError>(5001, 0, "curl error: SERVFAIL"));

  const auto requests = env.web().DNSRequests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& request : requests) EXPECT_EQ(request.ReqID(), requests[0].ReqID());
  const std::string error =
      "curl DNS error: 5001: curl error: SERVFAIL, to domain: corp.example.com";
  EXPECT_THAT(retryLines(env),
              ElementsAre(error + ", retrying: 1 / 5, after 100ms sleep",
                          error + ", retrying: 2 / 5, after 200ms sleep",
                          error + ", retrying: 3 / 5, after 400ms sleep",
                          error + ", retrying: 4 / 5, after 800ms sleep",
                          "curl error: 5001: curl error: SERVFAIL, despite retrying 5 times, to "
                          "domain: corp.example.com"));
}

TEST(IdpDelegationTest, ALookupThatSucceedsOnTheThirdTryWaitsTwice) {
  IdpManagerTestEnv env;
  setIsTesting(false);
  env.web().PushDNSAnswer(FakeDNSAnswer::Error("timeout"));
  env.web().PushDNSAnswer(FakeDNSAnswer::Error("timeout"));
  env.web().PushDNSAnswer(FakeDNSAnswer::Records({kRecord}));
  ExpectWorkPausesOn(env.user.clock, {100ms, 200ms}, dnsRequests(env), [&] {
    EXPECT_EQ(env.manager.getIdpDelegationsForADN(env.WorkerCtx(), kADN),
              (Delegations{{0, "idp.example.net"}}));
  });
  EXPECT_EQ(env.web().DNSRequests().size(), 3u);
  const std::vector<std::string> lines = retryLines(env);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("retrying: 1 / 5, after 100ms sleep"));
  EXPECT_THAT(lines[1], HasSubstr("retrying: 2 / 5, after 200ms sleep"));
}

TEST(IdpDelegationTest, AFailedLookupIsKeptAndThrownAgainWithoutAskingTheHost) {
  IdpManagerTestEnv env;
  for (int i = 0; i < 5; ++i) env.web().PushDNSAnswer(FakeDNSAnswer::Error("NXDOMAIN"));
  auto check = [&] { env.manager.checkValidDelegation(env.WorkerCtx(), 0, kADN, kIdp); };
  const auto failure = testing_util::ThrowsInternalError<InternalError>(
      5001, kRebuilt, "internal error during create_func(IDP delegation): curl error: NXDOMAIN");
  EXPECT_THAT(check, failure);
  EXPECT_THAT(check, failure);
  EXPECT_EQ(env.web().DNSRequests().size(), 5u);
  EXPECT_EQ(env.Logged("create_func(IDP delegation)").size(), 2u);  // getting, failed
}

TEST(IdpDelegationTest, ACancelledLookupIsNotKept) {
  IdpManagerTestEnv env;
  env.web().PushDNSAnswer(FakeDNSAnswer::Fault(FakeAnswerFault::kNoAnswer));
  env.web().PushDNSAnswer(FakeDNSAnswer::Records({kRecord}));
  const std::shared_ptr<Context> cancelled = env.WorkerCtx();
  std::thread canceller([&] {
    testing_util::Eventually([&] { return !env.web().DNSRequests().empty(); });
    cancelled->Cancel();
  });
  EXPECT_THAT(
      [&] { env.manager.getIdpDelegationWithCache(cancelled, 0, kADN, kIdp); },
      testing_util::ThrowsInternalError<InternalError>(3, kRebuilt, HasSubstr("context canceled")));
  canceller.join();

  EXPECT_EQ(env.manager.getIdpDelegationWithCache(env.WorkerCtx(), 0, kADN, kIdp),
            (Delegations{{0, "idp.example.net"}}));
  EXPECT_EQ(env.manager.getIdpDelegationWithCache(env.WorkerCtx(), 0, kADN, kIdp),
            (Delegations{{0, "idp.example.net"}}));
  EXPECT_EQ(env.web().DNSRequests().size(), 2u);
}

TEST(IdpDelegationTest, OneLookupPerDomainWhateverItsSpelling) {
  IdpManagerTestEnv env;
  env.web().PushDNSAnswer(FakeDNSAnswer::Records({}));
  EXPECT_THAT(
      env.manager.getIdpDelegationWithCache(env.WorkerCtx(), 0, FQDN("Corp.Example.COM"), kIdp),
      IsEmpty());
  EXPECT_THAT(env.manager.getIdpDelegationWithCache(env.WorkerCtx(), 0, kADN, kIdp), IsEmpty());
  EXPECT_EQ(env.web().DNSRequests().size(), 1u);
  EXPECT_THAT(env.Logged("getIdpDelegationWithCache"),
              ElementsAre("Asking cache for: corp.example.com",
                          "Result for: corp.example.com, is_result: true, from cache: false",
                          "Asking cache for: corp.example.com",
                          "Result for: corp.example.com, is_result: true, from cache: true"));
}

TEST(IdpDelegationTest, WithTheCacheDisabledEveryCheckLooksUpAgain) {
  IdpManagerTestEnv env(/*disable_cache=*/true);
  env.web().SetDNSHandler(
      [](const CurlyDNSTXTLookupRequest&) { return FakeDNSAnswer::Records({kRecord}); });
  EXPECT_TRUE(env.manager.isValidDelegation(env.WorkerCtx(), 0, kADN, kIdp));
  EXPECT_TRUE(env.manager.isValidDelegation(env.WorkerCtx(), 0, kADN, kIdp));
  EXPECT_EQ(env.web().DNSRequests().size(), 2u);
  EXPECT_THAT(env.Logged("getIdpDelegationWithCache"),
              ElementsAre("Skipping ADN cache because disable_cache is set",
                          "Skipping ADN cache because disable_cache is set"));
}

struct CheckCase {
  const char* name;
  std::vector<std::string> records;
  std::uint32_t cloud_id;
  std::string idp_domain;
  bool valid;
};

TEST(IdpDelegationTest, ChecksTheCloudAndTheProviderAgainstTheRecords) {
  const CheckCase cases[] = {
      {"delegated", {kRecord}, 0, "idp.example.net", true},
      {"provider spelt otherwise", {kRecord}, 0, "IDP.Example.NET", true},
      {"government cloud", {kRecord}, 1, "idp.example.net", false},
      {"cloud 2", {kRecord}, 2, "idp.example.net", false},
      {"another provider", {kRecord}, 0, "other.example.net", false},
      {"no records", {}, 0, "idp.example.net", false},
      {"only a malformed record",
       {"v=jexoadn " + IdpManagerTestEnv::kCloudID + "=idp"},
       0,
       "idp.example.net",
       false},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    IdpManagerTestEnv env;
    env.web().PushDNSAnswer(FakeDNSAnswer::Records(c.records));
    const FQDN idp(c.idp_domain);
    auto check = [&] { env.manager.checkValidDelegation(env.WorkerCtx(), c.cloud_id, kADN, idp); };
    if (c.valid) {
      EXPECT_NO_THROW(check());
    } else {
      EXPECT_THAT(check, testing_util::ThrowsInternalError<ClientException>(
                             30005, 0,
                             "checkValidDelegation: couldn't validate IDP delegation DNS record"));
      EXPECT_THAT(env.Logged("checkValidDelegation"),
                  ::testing::Contains("Couldn't find a valid delgation record"));
    }
  }
}

// What DNS answers for the domains a flood of checks names.
enum class FloodAnswer {
  kTheGenuineRecord,  // the flood names the genuine domain, with other providers
  kNothing,
  kAnotherProvider,
  kAFailure,
};

struct FloodCase {
  const char* name;
  FloodAnswer answer;
};

std::ostream& operator<<(std::ostream& out, const FloodCase& c) { return out << c.name; }

class IdpDelegationFloodTest : public ::testing::TestWithParam<FloodCase> {};

// A peer naming provider after provider costs a lookup each, kept as a
// refusal or a failure for a while; however many it names, they push out no
// delegation verified for another: the genuine check after the flood is
// answered as it was before, without asking DNS again.
TEST_P(IdpDelegationFloodTest, AFloodOfUnknownProvidersPushesOutNoVerifiedDelegation) {
  const FloodAnswer answer = GetParam().answer;
  IdpManagerTestEnv env;
  env.web().SetDNSHandler([answer](const CurlyDNSTXTLookupRequest& request) {
    if (request.Domain() == kADN.ToString()) return FakeDNSAnswer::Records({kRecord});
    switch (answer) {
      case FloodAnswer::kTheGenuineRecord:
        return FakeDNSAnswer::Records({kRecord});
      case FloodAnswer::kNothing:
        return FakeDNSAnswer::Records({});
      case FloodAnswer::kAnotherProvider:
        return FakeDNSAnswer::Records(
            {"v=jexoadn " + IdpManagerTestEnv::kCloudID + "=other.example.net"});
      case FloodAnswer::kAFailure:
        break;
    }
    return FakeDNSAnswer::Error("SERVFAIL");
  });
  env.manager.checkValidDelegation(env.WorkerCtx(), 0, kADN, kIdp);

  // More than the cache keeps of any kind.
  const std::size_t flood = idp_internal::IdpCache<std::string, int>::kDefaultBound + 1;
  for (std::size_t i = 0; i < flood; ++i) {
    const std::string n = std::to_string(i);
    const FQDN adn(answer == FloodAnswer::kTheGenuineRecord ? kADN.ToString()
                                                            : "d" + n + ".flood.example");
    const FQDN idp("idp" + n + ".flood.example");
    EXPECT_ANY_THROW(env.manager.checkValidDelegation(env.WorkerCtx(), 0, adn, idp));
  }

  const std::size_t asked = env.web().DNSRequests().size();
  EXPECT_NO_THROW(env.manager.checkValidDelegation(env.WorkerCtx(), 0, kADN, kIdp));
  EXPECT_EQ(env.web().DNSRequests().size(), asked)
      << "the flood pushed the verified delegation out of the cache";
}

INSTANTIATE_TEST_SUITE_P(
    EveryFlood, IdpDelegationFloodTest,
    ::testing::Values(FloodCase{"OtherProvidersOfTheGenuineDomain", FloodAnswer::kTheGenuineRecord},
                      FloodCase{"DomainsNamingNothing", FloodAnswer::kNothing},
                      FloodCase{"DomainsNamingAnotherProvider", FloodAnswer::kAnotherProvider},
                      FloodCase{"DomainsWhoseLookupsFail", FloodAnswer::kAFailure}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase::testing
