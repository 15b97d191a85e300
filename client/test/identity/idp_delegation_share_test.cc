#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <ostream>
#include <string>
#include <vector>

#include "identity/iat_verify_env.h"
#include "identity/idp_cache.h"
#include "identity/user_for_idp_verification.h"
#include "util/fqdn.h"

namespace jexobase::testing {
namespace {

// Authors naming a new genuine delegation for each attestation they
// present: each owns a domain whose wildcard records answer every name it
// makes up.
struct ShareCase {
  const char* name;
  std::size_t authors;
};

std::ostream& operator<<(std::ostream& out, const ShareCase& c) { return out << c.name; }

class IdpDelegationShareTest : public ::testing::TestWithParam<ShareCase> {};

// However many delegations an author's attestations verify, they push out
// no other user's: the genuine check after them is answered from what was
// kept, without asking DNS again.
TEST_P(IdpDelegationShareTest, AnAuthorsDelegationsPushOutNoOtherUsersDelegation) {
  const std::size_t authors = GetParam().authors;
  IatVerifyEnv iat;
  const raradiver::v1::SignedIDPAttestation genuine = iat.Attest();
  iat.Verify(genuine);

  // More than the cache keeps for good in all.
  const std::size_t flood = idp_internal::IdpCache<std::string, int>::kDefaultBound + 1;
  const std::string token = iat.Token(iat.Claims());
  const std::string idp = "idp.example.net";
  for (std::size_t i = 0; i < flood; ++i) {
    const std::string author = "mallory" + std::to_string(i % authors);
    const std::string adn = "d" + std::to_string(i) + "." + author + ".example";
    iat.SetTXTRecords(adn, {IatVerifyEnv::DelegationRecord(idp)});
    const UserForIdpVerificationWithoutSigchains attesting(
        SelfSignAttestation(iat.env.device_key, token, adn), UserID(author),
        iat.env.device_key.PublicSigningKey(), FQDN(idp), FQDN(adn), author + "@" + adn, 0);
    try {
      iat.env.manager.VerifyIAT(iat.env.WorkerCtx(), attesting);
    } catch (const std::exception&) {
      // Its delegation verified and was kept whatever came after it.
    }
  }

  const std::size_t asked = iat.env.web().DNSRequests().size();
  EXPECT_NO_THROW(iat.Verify(genuine));
  EXPECT_EQ(iat.env.web().DNSRequests().size(), asked)
      << "an author's delegations pushed the genuine one out of the cache";
}

INSTANTIATE_TEST_SUITE_P(EveryAuthor, IdpDelegationShareTest,
                         ::testing::Values(ShareCase{"OneAuthor", 1}, ShareCase{"AFewAuthors", 4}),
                         [](const ::testing::TestParamInfo<ShareCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace jexobase::testing
