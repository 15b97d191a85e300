// The identity fuzzer's seeds: the key server's answers to an attestation
// read, one that verifies and one for each way it fails before the
// verifier (nothing held, a provider or domain that is no domain name, an
// attestation that does not parse).

#include <string>

#include "fuzz_seeds.h"
#include "raradiver/v1/idp_attestation.pb.h"

namespace jexobase::fuzz_seeds {

Seeds MeetingIdentitySeeds() {
  raradiver::v1::SignedIDPAttestation attestation;
  attestation.mutable_attestation()->set_token("eyJhbGciOiJSUzI1NiJ9.e30.c2ln");
  attestation.mutable_device_key()->set_key(std::string(32, '\x11'));
  attestation.mutable_sig()->set_sig(std::string(64, 's'));
  raradiver::v1::GetIDPAttestationResponse answer;
  answer.mutable_signed_attestation()->set_serialized(attestation.SerializeAsString());
  answer.mutable_info()->set_email("uid-1@example.com");
  answer.mutable_info()->set_adn("Example.COM");
  answer.mutable_info()->set_idp_domain("idp.example.com");

  Seeds seeds;
  seeds["verifies"] = answer.SerializeAsString();
  seeds["nothing_held"] = "";
  const auto with = [&](auto change) {
    raradiver::v1::GetIDPAttestationResponse changed = answer;
    change(changed);
    return changed.SerializeAsString();
  };
  seeds["no_provider"] = with([](auto& res) { res.mutable_info()->clear_idp_domain(); });
  seeds["domain_no_name"] = with([](auto& res) { res.mutable_info()->set_adn("not a domain!"); });
  seeds["attestation_unparsable"] =
      with([](auto& res) { res.mutable_signed_attestation()->set_serialized("\xff\xff"); });
  return seeds;
}

}  // namespace jexobase::fuzz_seeds
