// Seeds of the identity-provider discovery target: the provider's own
// document and key sets of each key type, documents that name their
// endpoints wrongly, and answers that fail.

#include <string>

#include "fuzz_seeds.h"
#include "idp_discovery_input.h"
#include "support/fake_idp.h"
#include "support/test_jws_signer.h"
#include "util/json.h"

namespace jexobase::fuzz_seeds {

using fuzz_input::EncodeIdpDiscovery;
using fuzz_input::IdpAnswer;

// The first answer kind belongs to the discovery fetch and the second to the key-set fetch. Most
// seeds keep both as bodies and change just the document or the key set, so each one differs from
// a good exchange in a single place.
Seeds IdpDiscoverySeeds() {
  const testing::FakeIdp idp;
  const std::string origin = idp.Origin();
  // The last signer is given no key id argument, unlike the RSA and P-256 ones.
  const std::string keys = testing::TestJwsSigner::KeySet(
      {testing::TestJwsSigner(testpki::KeyType::kRsa2048, "rsa-1").PublicJwk(),
       testing::TestJwsSigner(testpki::KeyType::kP256, "ec-1").PublicJwk(),
       testing::TestJwsSigner(testpki::KeyType::kP384).PublicJwk()});
  // The provider's document with one member replaced.
  const auto document = [&](const std::string& member, const Json::Value& value) {
    // Each call edits its own copy, so one seed's replaced member never carries over into the
    // next.
    Json::Value out = idp.DefaultDiscoveryDocument();
    out[member] = value;
    return json::to_string(out);
  };
  const std::string own = json::to_string(idp.DefaultDiscoveryDocument());

  Seeds seeds;
  seeds["own_document"] = EncodeIdpDiscovery(IdpAnswer::kBody, IdpAnswer::kBody, "", keys);
  seeds["given_document"] = EncodeIdpDiscovery(IdpAnswer::kBody, IdpAnswer::kBody, own, keys);
  seeds["empty_key_set"] =
      EncodeIdpDiscovery(IdpAnswer::kBody, IdpAnswer::kBody, "", R"({"keys":[]})");
  // The text stops with the key object, the array and the outer object still open, so it fails as
  // JSON, unlike the well-formed empty set above.
  seeds["key_set_not_json"] =
      EncodeIdpDiscovery(IdpAnswer::kBody, IdpAnswer::kBody, "", R"({"keys":[{"kty":"RSA")");
  // Host and path are the fake provider's own, which leaves the http scheme as the thing to object
  // to.
  seeds["jwks_in_the_clear"] = EncodeIdpDiscovery(
      IdpAnswer::kBody, IdpAnswer::kBody,
      document("jwks_uri", "http://" + idp.Host() + testing::FakeIdp::kJwksPath), keys);
  // Here the scheme is https and the host is a different one.
  seeds["jwks_elsewhere"] = EncodeIdpDiscovery(
      IdpAnswer::kBody, IdpAnswer::kBody, document("jwks_uri", "https://other.test/keys"), keys);
  seeds["jwks_relative"] = EncodeIdpDiscovery(IdpAnswer::kBody, IdpAnswer::kBody,
                                              document("jwks_uri", "/jwks.json"), keys);
  // The 7 is written as a JSON number, so the member is present but has the wrong type.
  seeds["token_endpoint_not_text"] =
      EncodeIdpDiscovery(IdpAnswer::kBody, IdpAnswer::kBody, document("token_endpoint", 7), keys);
  seeds["authorization_endpoint_empty"] = EncodeIdpDiscovery(
      IdpAnswer::kBody, IdpAnswer::kBody, document("authorization_endpoint", ""), keys);
  // This is valid JSON with an array at the top, so it gets past parsing and only a check of the
  // value's type can tell it from a document.
  seeds["document_not_object"] =
      EncodeIdpDiscovery(IdpAnswer::kBody, IdpAnswer::kBody, R"(["https://idp.test"])", keys);
  seeds["discovery_not_found"] =
      EncodeIdpDiscovery(IdpAnswer::kNotFound, IdpAnswer::kBody, "", keys);
  seeds["discovery_transport"] =
      EncodeIdpDiscovery(IdpAnswer::kTransport, IdpAnswer::kBody, "", keys);
  // Discovery has to succeed here, or the failing key-set answer would not be reached.
  seeds["key_set_error"] = EncodeIdpDiscovery(IdpAnswer::kBody, IdpAnswer::kError, "", keys);
  return seeds;
}

}  // namespace jexobase::fuzz_seeds
