// The identity-provider details fuzzer's seeds: the user's details as the
// manager stores them, another provider's, and texts that are no record.

#include <string>

#include "client/meeting.pb.h"
#include "core/base64.h"
#include "fuzz_seeds.h"

namespace jexobase::fuzz_seeds {

Seeds IdpDetailsSeeds() {
  client::IdpDetailsInSecretStore details;
  details.set_login_email("ann@corp.example.com");
  details.set_adn("corp.example.com");
  details.set_idp_domain("idp.example.net");
  const std::string matching = base64::encode_standard(details.SerializeAsString());
  details.set_idp_domain("idp.example.org");

  Seeds seeds;
  seeds["matching"] = matching;
  seeds["unpadded"] = matching.substr(0, matching.find('='));
  seeds["another_provider"] = base64::encode_standard(details.SerializeAsString());
  seeds["base64_of_no_record"] = base64::encode_standard("\xff\xff\xff");
  seeds["not_base64"] = "not base64!";
  seeds["empty"] = "";
  return seeds;
}

}  // namespace jexobase::fuzz_seeds
