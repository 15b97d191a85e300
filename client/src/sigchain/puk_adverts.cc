#include "sigchain/puk_adverts.h"

#include "core/proto_bytes.h"

namespace jexobase {

sigchain_utils::UserKeyAdvertisements AdvertsOf(const PUK& puk) {
  sigchain_utils::UserKeyAdvertisements adverts;
  adverts.x25519_public_key = containerToProtoBytes(puk.X25519().PublicKey());
  adverts.email_x25519_public_key = containerToProtoBytes(puk.EmailX25519().PublicKey());
  adverts.email_randomization_commitment =
      containerToProtoBytes(puk.EmailRandomizationCommitment());
  adverts.randomization_commitment = containerToProtoBytes(puk.RandomizationCommitment());
  for (const auto& key : puk.ApplicationX25519PublicKeys()) {
    adverts.application_x25519_public_keys.push_back(containerToProtoBytes(key));
  }
  return adverts;
}

}  // namespace jexobase
