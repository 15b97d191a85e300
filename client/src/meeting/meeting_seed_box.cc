/*
 * Both directions rebuild one pairwise key on each call from an own key pair and the peer's public
 * key, then run the cipher with a shared context string and the caller's hash.
 */
#include "meeting/meeting_seed_box.h"

#include "core/protocol_constants.h"
#include "zududur/cpp/secret_key.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {

namespace {

// The box key: HKDF of the shared secret, with a zero salt.
SecretKey boxKey(const Curve25519KeyPair& own,
                 const jexobox::encryption::asymmetric::PublicKey& peer) {
  static constexpr std::array<uint8_t, 32> kNoSalt{};
  // The exchange gives the same secret from either side, so sealer and opener reach one key
  // without sending it.
  const SecretKeySeedBase shared(own.DiffieHellmanExchange(peer));
  return SecretKey(shared.DeriveSecretKey(CtxStrDeriveEncryptionKeyMeetingSeed, kNoSalt));
}

}  // namespace

std::vector<uint8_t> sealMeetingSeed(const Curve25519KeyPair& own,
                                     const jexobox::encryption::asymmetric::PublicKey& peer,
                                     const std::array<uint8_t, 32>& meta_hash,
                                     const std::vector<uint8_t>& plaintext) {
  // The key depends only on the two key pairs; the meeting and direction enter through `meta_hash`
  // alone.
  return boxKey(own, peer).Encrypt(CtxStrEncryptionKeyMeetingSeed, meta_hash, plaintext);
}

std::vector<uint8_t> openMeetingSeed(const Curve25519KeyPair& own,
                                     const jexobox::encryption::asymmetric::PublicKey& peer,
                                     const std::array<uint8_t, 32>& meta_hash,
                                     const std::vector<uint8_t>& box) {
  // `meta_hash` must be the sealer's, so the recipient still hashes the leader first and itself
  // second.
  return boxKey(own, peer).Decrypt(CtxStrEncryptionKeyMeetingSeed, meta_hash, box);
}

}  // namespace jexobase
