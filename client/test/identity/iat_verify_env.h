#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "identity/idp_manager_test_env.h"
#include "identity/internal_verified_identity_attestation_data.h"
#include "identity/user_for_idp_verification.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "support/fake_idp.h"
#include "support/test_jws_signer.h"
#include "util/json.h"

namespace jexobase::testing {

// A user's identity-provider manager verifying attestations against the fake
// provider at `idp_host`, whose key signs the tokens, with the associated
// domain kADN delegating to it in the fake host's DNS answers.
class IatVerifyEnv {
 public:
  static constexpr std::int64_t kNow = 1700000000;
  static inline const std::string kADN = "corp.example.com";
  static inline const std::string kEmail = "alice@corp.example.com";
  static inline const std::string kUserID = "user-1";

  explicit IatVerifyEnv(const std::string& idp_host = "idp.example.net");

  // Replaces the TXT records of `domain`. Answers come on the requesting
  // thread, so set them before verifying.
  void SetTXTRecords(const std::string& domain, std::vector<std::string> records);
  static std::string DelegationRecord(const std::string& idp_host);

  // The snapshot of the user's device key, as the provider carries it.
  raradiver::v1::IdentitySnapshot Snapshot() const;
  static std::string SnapshotHex(const raradiver::v1::IdentitySnapshot& snapshot);
  // The claims of a valid attestation of Snapshot() for kEmail and a name.
  Json::Value Claims() const;
  // An "idsnapshot+jwt" token of the claims by `by` (the provider's key when
  // null), naming its kid when it has one.
  std::string Token(const Json::Value& claims, const TestJwsSigner* by = nullptr) const;
  // The token self-signed by the user's device for kADN; the spare fields and
  // bytes of `spare` are signed along and carried.
  raradiver::v1::SignedIDPAttestation Attest(
      const std::string& token, const raradiver::v1::SignedIDPAttestation& spare = {}) const;
  raradiver::v1::SignedIDPAttestation Attest() const { return Attest(Token(Claims())); }

  // The user as a meeting participant presents it: its device key, kADN,
  // kEmail and the commercial cloud.
  UserForIdpVerificationWithoutSigchains User(
      const raradiver::v1::SignedIDPAttestation& attestation) const;
  InternalVerifiedIdentityAttestationData Verify(
      const raradiver::v1::SignedIDPAttestation& attestation);

  // Whether any line logged so far contains `text`.
  bool LogsContain(const std::string& text) const;

  FakeIdp idp;
  IdpManagerTestEnv env;
  TestJwsSigner signer{testpki::KeyType::kRsa2048, "idp-key-1"};

 private:
  std::map<std::string, std::vector<std::string>> txt_records_;
};

// The self-signature the posting device puts on an attestation, built here
// apart from the library's signer.
raradiver::v1::SignedIDPAttestation SelfSignAttestation(
    const DeviceKey& key, const std::string& token, const std::string& adn,
    const raradiver::v1::SignedIDPAttestation& spare = {});

}  // namespace jexobase::testing
