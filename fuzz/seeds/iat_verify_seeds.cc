// The attestation fuzzer's seeds: claims the provider signs for the user (a
// valid set, and sets with each check's claim wrong), and signed
// attestations, one for the device to sign with spare fields and bytes and
// one with a signature of its own.

#include <string>

#include "fuzz_seeds.h"
#include "raradiver/v1/idp_attestation.pb.h"

namespace jexobase::fuzz_seeds {

namespace {

// The claims of a token issued at 1700000000 - 60 for an hour, with `extra`
// in place of the listed claims it names.
std::string claims(const std::string& iss = "https://idp.example.net",
                   const std::string& email = "alice@corp.example.com",
                   const std::string& times = R"("iat":1699999940,"exp":1700003600)",
                   const std::string& snapshot = "$OWN_SNAPSHOT") {
  return std::string(1, '\0') + R"({"iss":")" + iss + R"(",)" + times + R"(,"email":")" + email +
         R"(","name":"Alice Example","identity_snapshot":")" + snapshot + R"("})";
}

}  // namespace

Seeds IatVerifySeeds() {
  Seeds seeds;
  seeds["claims"] = claims();
  seeds["claims_of_another_issuer"] = claims("https://idp.example.org");
  seeds["claims_of_another_email"] = claims("https://idp.example.net", "bob@corp.example.com");
  seeds["claims_with_times_out_of_range"] =
      claims("https://idp.example.net", "alice@corp.example.com",
             R"("iat":1699999940,"exp":9223372036854775807)");
  seeds["claims_of_another_key"] =
      claims("https://idp.example.net", "alice@corp.example.com",
             R"("iat":1699999940,"exp":1700003600)", "0a220a20" + std::string(64, '7'));
  seeds["claims_not_json"] = std::string(1, '\0') + "{\"iss\":";

  raradiver::v1::SignedIDPAttestation attestation;
  attestation.mutable_attestation()->set_token("eyJhbGciOiJSUzI1NiJ9.e30.c2ln");
  attestation.set_spare_bytes("later");
  attestation.mutable_spare_fields();
  seeds["attestation_to_sign"] = "\x01" + attestation.SerializeAsString();
  attestation.mutable_sig()->set_sig(std::string(64, '\x5a'));
  attestation.mutable_device_key()->set_key(std::string(32, '\x11'));
  seeds["attestation_signed_elsewhere"] = "\x01" + attestation.SerializeAsString();
  return seeds;
}

}  // namespace jexobase::fuzz_seeds
