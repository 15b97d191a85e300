#include "core/proto_bytes.h"
#include "core/protocol_constants.h"
#include "identity/idp_manager.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "util/fqdn.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {

raradiver::v1::SignedIDPAttestation IdpManager::MakeSignedAttestation(
    const DeviceKey& device_key, const raradiver::v1::IDPAttestation& attestation,
    const FQDN& adn) {
  const std::string key_bytes = containerToProtoBytes(device_key.PublicSigningKey());

  raradiver::v1::IDPAttestationDataWoof signed_data;
  *signed_data.mutable_attestation() = attestation;
  signed_data.set_adn(adn.ToString());
  signed_data.mutable_device_key()->set_key(key_bytes);
  const auto signature = device_key.Sign(CtxStrIdentityAttestationSig, WoofDigest(signed_data));

  raradiver::v1::SignedIDPAttestation signed_attestation;
  *signed_attestation.mutable_attestation() = attestation;
  signed_attestation.mutable_device_key()->set_key(key_bytes);
  signed_attestation.mutable_sig()->set_sig(containerToProtoBytes(signature));
  return signed_attestation;
}

}  // namespace jexobase
