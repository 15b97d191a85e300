// alice, signed in with an identity provider's details, shares her
// attestation in a meeting: her device asks the provider for it with the
// access token her host handed over. The provider's first answer fails;
// her host refreshes the token with a longer one, which the next ask
// carries; then she signs out. Every copy of a token the library made is
// wiped before its memory goes (the system suite's freed-memory watch).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "facade/jexobase.h"
#include "identity/idp_dns.h"
#include "support/fake_idp.h"
#include "support/long_run_rounds.h"
#include "support/system_meeting.h"
#include "support/thread_count.h"

namespace jexobase::testing {
namespace {

const std::string kIdpHost = "idp.test";
const std::string kADN = "corp.test";

class IdpAttestationScenarioTest : public ::testing::Test {
 protected:
  // How many identity-snapshot asks carried `token`.
  std::size_t AsksWith(const std::string& token) const {
    const testing_util::HostSide host;
    const std::vector<IdpRequest> requests = idp_.Requests();
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [&](const IdpRequest& request) {
          return request.path == FakeIdp::kSnapshotPath &&
                 request.headers.Get("authorization") == "Bearer " + token;
        }));
  }

  // alice, signed in with the provider's details, in the meeting; her
  // provider's host goes to the provider, every other to the key server.
  SystemMeetingParticipant& EnterAlice() {
    SystemMeetingParticipant& alice = meeting_.Add(UserID("alice"));
    FacadeHubParticipant& device = alice.facade();
    device.sign_in_options.idp_details = {"alice@corp.test", kIdpHost, kADN,
                                          FakeIdp::kSnapshotPath};
    FakeWebService& web = device.host.web();
    web.SetHTTPHandler([server = device.host.server().AsHandler(&web),
                        idp = &idp_](const CurlyHTTPRequest& request) {
      return request.URL().rfind("https://" + kIdpHost + "/", 0) == 0 ? idp->Handle(request)
                                                                      : server(request);
    });
    alice.Enter(alice.me());
    SetDelegation(web, true);
    return alice;
  }

  // Whether the ADN's delegation records answer: they delegate to the
  // provider for the key server's cloud, or the lookup fails.
  static void SetDelegation(FakeWebService& web, bool answers) {
    web.SetDNSHandler([answers](const CurlyDNSTXTLookupRequest&) {
      return answers ? FakeDNSAnswer::Records({"v=jexoadn " + idp_dns::DefaultCommercialCloudID() +
                                               "=" + kIdpHost})
                     : FakeDNSAnswer::Error("SERVFAIL");
    });
  }

  FakeIdp idp_{kIdpHost};
  SystemMeeting meeting_;
};

TEST_F(IdpAttestationScenarioTest, TheTokensAreWipedThroughAFailedAskARefreshAndTheSignOut) {
  SystemMeetingParticipant& alice = EnterAlice();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  FacadeHubParticipant& device = alice.facade();

  // The host's copies of the tokens it hands over.
  const std::vector<std::string> tokens = [] {
    const testing_util::HostSide host;
    return std::vector<std::string>{"id-token-of-alice-at-the-fake-idp",
                                    FakeIdp::kAccessToken + "-refreshed-and-longer-than-before",
                                    "id-token-of-alice-at-the-fake-idp-refreshed"};
  }();
  const std::string& id_token = tokens[0];
  const std::string& longer = tokens[1];
  const std::string& longer_id_token = tokens[2];
  for (const std::string& token : tokens) {
    testing_util::WatchSecret(testing_util::SecretKind::kIdentityProviderToken, token);
  }
  idp_.FailRequests(FakeIdp::kSnapshotPath, FakeHTTPAnswer::Status(503, "try later"), 1);
  EXPECT_TRUE(alice
                  .Call([&](IMeeting& m) {
                    return m.ShareIDPAttestation(true, true, FakeIdp::kAccessToken, id_token);
                  })
                  .is_result());
  ASSERT_TRUE(meeting_.WaitUntil([&] { return AsksWith(FakeIdp::kAccessToken) > 0; }));

  idp_.SetAccessToken(longer);
  EXPECT_TRUE(alice
                  .Call([&](IMeeting& m) {
                    return m.ShareIDPAttestation(true, true, longer, longer_id_token);
                  })
                  .is_result());
  ASSERT_TRUE(meeting_.WaitUntil([&] { return AsksWith(longer) > 0; }));

  alice.Call(
      [&](IMeeting&) { device.host.jexobase().Logout(alice.uid(), device.host.hardware_id()); });
}

// Rounds of a token refresh whose first ask fails, N and then 4N times: each
// refreshed token is the one asked with, every token is wiped before its
// memory goes, and the process's threads and descriptors come back to what
// the first round left.
TEST_F(IdpAttestationScenarioTest, RefreshesWhoseAskFailsGiveBackWhatTheFirstLeft) {
  SystemMeetingParticipant& alice = EnterAlice();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  FacadeHubParticipant& device = alice.facade();
  const auto share = [&](const std::string& token, const std::string& id_token) {
    EXPECT_TRUE(alice
                    .Call([&](IMeeting& m) {
                      return m.ShareIDPAttestation(true, true, token, id_token);
                    })
                    .is_result());
  };
  const auto round = [&](std::size_t r) {
    // Each refresh hands over a longer token than the last.
    const auto [token, id_token] = [r] {
      const testing_util::HostSide host;
      const std::string suffix = "-refresh-" + std::string(r + 1, 'r');
      return std::pair{FakeIdp::kAccessToken + suffix, "id-token-of-alice" + suffix};
    }();
    testing_util::WatchSecret(testing_util::SecretKind::kIdentityProviderToken, token);
    testing_util::WatchSecret(testing_util::SecretKind::kIdentityProviderToken, id_token);
    idp_.SetAccessToken(token);

    idp_.FailRequests(FakeIdp::kSnapshotPath, FakeHTTPAnswer::Status(503, "try later"), 1);
    share(token, id_token);
    ASSERT_TRUE(meeting_.WaitUntil([&] { return AsksWith(token) > 0; })) << "round " << r;
  };
  round(0);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
  const std::size_t threads = ThreadCountOnceAtMost(kAny);
  const std::size_t descriptors = CountOnceAtMost(OpenDescriptorCount, kAny);
  RunNThen4NRounds(2, round, [&](std::size_t) {
    EXPECT_LE(ThreadCountOnceAtMost(threads), threads);
    EXPECT_LE(CountOnceAtMost(OpenDescriptorCount, descriptors), descriptors);
  });
  alice.Call(
      [&](IMeeting&) { device.host.jexobase().Logout(alice.uid(), device.host.hardware_id()); });
}

}  // namespace
}  // namespace jexobase::testing
