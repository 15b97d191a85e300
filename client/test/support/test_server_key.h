#pragma once

// A key-server signing key for tests, signed with libsodium and OpenSSL
// directly, the way the key server publishes its keys: the Ed25519 key signs
// its own statement (key and lifespan), and the P-256 key of a certificate of
// the test PKI signs the same statement.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "raradiver/v1/raradiver.pb.h"
#include "raradiver/v1/types.pb.h"
#include "support/test_pki.h"
#include "transport/i_server_keys.h"
#include "transport/server_keys.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::testing {

class TestServerKey {
 public:
  // The same seed byte gives the same key.
  explicit TestServerKey(uint8_t seed_byte);

  // 0x01 0x01 and the raw Ed25519 key.
  jexobox::signing::PublicKey PublicKey() const;
  // Signature over SHA-256(label) || digest.
  jexobox::signing::DetachedSig Sign(const std::string& label,
                                     const std::array<uint8_t, 32>& digest) const;

  // The published record of this key for the lifespan [start, end)
  // (nanoseconds), bound by `binding`'s key to the chain named `fingerprint`.
  raradiver::v1::ServerKey Record(int64_t start, int64_t end, const std::string& fingerprint,
                                  const testpki::Issued& binding) const;

 private:
  std::array<unsigned char, 32> public_key_{};
  std::array<unsigned char, 64> secret_key_{};
};

// What the fake key server's server-keys endpoint answers for a server
// whose signing keys are `keys`, each valid for [start, end): every record
// bound by the standard PKI's leaf to the chain "leaf", stapled with a good
// response. Put it in place with FakeKeyServer::SetServerKeys.
raradiver::v1::ServerKeysResponse SignedServerKeysResponse(
    const std::vector<const TestServerKey*>& keys, int64_t start, int64_t end);

// Sets the server-key fields of a key server's signing answer
// (SignKeyForMeetingResponse, SignKeyForPhoneCallResponse) as
// SignedServerKeysResponse makes them for `key` alone: its record as
// `server_key` and as the only one of `other_server_keys`, and the chains.
template <typename SigningResponse>
void SetSigningServerKeys(SigningResponse& res, const TestServerKey& key, int64_t start,
                          int64_t end) {
  const raradiver::v1::ServerKeysResponse keys = SignedServerKeysResponse({&key}, start, end);
  *res.mutable_server_key() = keys.keys(0);
  *res.mutable_other_server_keys()->mutable_keys() = keys.keys();
  *res.mutable_x509_certificate_chains() = keys.x509_certificate_chains();
}

// Settings under which ServerKeys trusts the test PKI: its root, and the
// standard leaf's host name for a development and a production key server
// alike, so that it holds whatever the key-server client's address.
ServerKeysSettings TestServerKeysSettings();

// Stores `keys`, each valid for [start, end) (nanoseconds), in `store` as
// they would arrive with a key server's answer.
void StoreTestServerKeys(IServerKeys& store, const std::shared_ptr<Context>& ctx,
                         const std::vector<const TestServerKey*>& keys, int64_t start, int64_t end);

}  // namespace jexobase::testing
