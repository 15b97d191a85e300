#pragma once

// The two refusals a leader signs for one participant, the lock rejection
// ("mlr") and the meeting rejection ("mr"). Both sign the same material, the
// empty transport and true, each under its own label. The material names no
// meeting or participant: peers sign and verify exactly these bytes, so the
// label alone tells the two refusals apart.

#include <array>
#include <cstdint>
#include <string>

#include "raradiver/signature_bytes.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/signing_key_verifying_only.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {

// The digest of the material that carries `transport`.
template <typename Material, typename Transport>
std::array<uint8_t, 32> RejectionDigest(const Transport& transport) {
  Material material;
  *material.mutable_transport() = transport;
  material.set_rejected(true);
  return WoofDigest(material);
}

// A refusal signed by `key` under `label`, its transport empty.
template <typename Material, typename Rejection>
Rejection SignRejection(const DeviceKey& key, const std::string& label) {
  Rejection rejection;
  const auto digest = RejectionDigest<Material>(rejection.sigmat_transport());
  rejection.set_signature(DetachedSigToBytes(key.Sign(label, digest)));
  rejection.mutable_sigmat_transport();
  return rejection;
}

// Returns when `rejection` verifies under `key` and `label`; throws
// CryptoException otherwise. The signature is its first 64 bytes, zero-filled
// when shorter.
template <typename Material, typename Rejection>
void VerifyRejection(const SigningKeyVerifyingOnly& key, const std::string& label,
                     const Rejection& rejection) {
  key.Verify(label, RejectionDigest<Material>(rejection.sigmat_transport()),
             DetachedSigFromBytes(rejection.signature()));
}

}  // namespace jexobase
