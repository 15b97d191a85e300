// alice, signed in with an identity provider's details, shares her
// attestation in a meeting: her device asks the provider for it with the
// access token her host handed over. The provider's first answer fails;
// her host refreshes the token with a longer one, which the next ask
// carries; then she signs out. Every copy of a token the library made is
// wiped before its memory goes (the system suite's freed-memory watch).

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "facade/jexobase.h"
#include "identity/idp_dns.h"
#include "support/fake_idp.h"
#include "support/system_meeting.h"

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

  FakeIdp idp_{kIdpHost};
  SystemMeeting meeting_;
};

TEST_F(IdpAttestationScenarioTest, TheTokensAreWipedThroughAFailedAskARefreshAndTheSignOut) {
  SystemMeetingParticipant& alice = meeting_.Add(UserID("alice"));
  FacadeHubParticipant& device = alice.facade();
  device.sign_in_options.idp_details = {"alice@corp.test", kIdpHost, kADN, FakeIdp::kSnapshotPath};
  // The provider's host goes to the provider, every other to the key server.
  FakeWebService& web = device.host.web();
  web.SetHTTPHandler([server = device.host.server().AsHandler(&web),
                      idp = &idp_](const CurlyHTTPRequest& request) {
    return request.URL().rfind("https://" + kIdpHost + "/", 0) == 0 ? idp->Handle(request)
                                                                    : server(request);
  });
  ASSERT_NO_FATAL_FAILURE(alice.Enter(alice.me()));
  // The ADN delegates to the provider for the key server's cloud.
  web.SetDNSHandler([](const CurlyDNSTXTLookupRequest&) {
    return FakeDNSAnswer::Records(
        {"v=jexoadn " + idp_dns::DefaultCommercialCloudID() + "=" + kIdpHost});
  });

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

}  // namespace
}  // namespace jexobase::testing
