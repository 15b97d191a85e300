/*
 * Turns one byte into a whole per-user key or a device key, and seals seeds and device keys into
 * boxes as a sending device would. Keys are derived from a 32-byte seed through labels, so the
 * same byte gives the same keys on each call and a test can recreate a key instead of passing it
 * around. ForgePuk makes the public half, which ForgePukAdverts and ForgePukEntry recast into
 * other shapes. Both Seal functions share one helper that encrypts under the digest of the
 * associated data, and then store that same data in the box.
 */
#include "support/forged_puk.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <stdexcept>
#include <vector>

#include "core/protocol_constants.h"
#include "support/freed_secret_watch.h"
#include "zududur/cpp/secret_key_seed.h"
#include "zududur/cpp/symmetric.h"
#include "zududur/cpp/woof/annex_digest.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::testing {
namespace {

// Shared by each derivation below, so two keys differ only through their seed and their label.
constexpr std::array<uint8_t, 32> kZeroSalt{};

SecretKeySeedBase seedOf(const std::string& bytes) {
  return SecretKeySeedBase(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

SecretKeySeedBase derived(const SecretKeySeedBase& from, const std::string& label) {
  return SecretKeySeedBase(from.DeriveSecretKey(label, kZeroSalt));
}

// Keeps only the public half of the pair. Whoever needs the private half derives it again from the
// same seed and label.
std::string publicKey(const SecretKeySeedBase& from, const std::string& label) {
  const auto key = from.DeriveEncryptionKeyPair(label, kZeroSalt).PublicKey();
  return std::string(key.begin(), key.end());
}

// RFC 2104 HMAC-SHA-256 keyed by a derived key over the label's text.
std::string commitment(const SecretKeySeedBase& from, const std::string& key_label,
                       const std::string& label) {
  const auto key = from.DeriveSecretKey(key_label, kZeroSalt);
  // A SHA-256 MAC is exactly 32 bytes and fills the array; `size` only receives the length and is
  // not read.
  std::array<uint8_t, 32> mac{};
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const uint8_t*>(label.data()), label.size(), mac.data(),
           &size) == nullptr) {
    throw std::runtime_error("ForgePuk: HMAC failed");
  }
  return std::string(mac.begin(), mac.end());
}

// A box without associated data: `plaintext` sealed from `sender` to
// `receiver` under the label and the digest of the box data.
raradiver::v1::UserKeyBox seal(const std::string& label, const std::array<uint8_t, 32>& ad_digest,
                               const std::vector<uint8_t>& plaintext, const DeviceKey& sender,
                               const jexobox::encryption::asymmetric::PublicKey& receiver) {
  // X25519 gives both ends the same secret: the receiver reaches it from its own private key and
  // the sender key stored in the box, so that field must hold this sender's key.
  const jexobox::encryption::symmetric::SecretKey shared = sender.DiffieHellmanExchange(receiver);
  const std::vector<uint8_t> ciphertext =
      jexobox::encryption::symmetric::encrypt(shared, label, ad_digest, plaintext);
  raradiver::v1::UserKeyBox box;
  const auto sender_key = sender.PublicEncryptionKey();
  box.mutable_sender_key()->set_key_bytes(std::string(sender_key.begin(), sender_key.end()));
  box.mutable_receiver_key()->set_key_bytes(std::string(receiver.begin(), receiver.end()));
  box.mutable_ciphertext()->set_ciphertext_bytes(std::string(ciphertext.begin(), ciphertext.end()));
  // Neither associated-data field is set yet. The caller must add the very message whose digest it
  // passed in, or a reader would compute another digest from the box.
  return box;
}

}  // namespace

ForgedPuk ForgePuk(uint8_t seed_byte) {
  const testing_util::HostSide host;
  ForgedPuk puk;
  // Parentheses matter here: they ask for 32 copies of the byte (0x07 gives thirty-two 0x07
  // bytes), while braces would make a string of two characters.
  puk.seed = std::string(32, static_cast<char>(seed_byte));
  testing_util::WatchSecret(testing_util::SecretKind::kPerUserKeySeed, puk.seed);
  const SecretKeySeedBase seed = seedOf(puk.seed);
  // The e-mail key pair and the key of the e-mail commitment come from this second seed, one
  // derivation below the main one.
  const SecretKeySeedBase email_seed = derived(seed, CtxClientKDFPerUserEmailSeedLegacy);

  // A reference into `puk`, so everything written through it lands in the returned value.
  raradiver::v1::PerUserKey& advert = puk.advert;
  advert.mutable_encryption()->set_key_bytes(publicKey(seed, CtxClientKDFPerUserX25519));
  advert.mutable_email_encryption()->set_key_bytes(
      publicKey(email_seed, CtxClientKDFPerUserEmailX25519Legacy));
  advert.mutable_email_randomization_commitment()->set_commitment_bytes(
      commitment(email_seed, CtxClientKDFPerUserEmailRandomizationSeed,
                 CtxClientKDFPerUserEmailRandomizationCommitment));
  raradiver::v1::PerUserKeyAnnex1& annex = *advert.mutable_annex_1();
  annex.mutable_randomization_commitment()->set_commitment_bytes(commitment(
      seed, CtxClientKDFPerUserRandomizationSeed, CtxClientKDFPerUserRandomizationCommitment));
  // Each row is a seed label and the label of the key pair derived from that seed, two steps as
  // for the e-mail key. Row order becomes the order of the annex's application keys, which
  // ForgePukAdverts and ForgePukEntry keep, so moving a row changes which key stands at which
  // index.
  const std::array<std::pair<const std::string*, const std::string*>, 4> application_labels{{
      {&CtxClientKDFPerUserEmailSeed, &CtxClientKDFPerUserEmailX25519},
      {&CtxClientKDFPerUserVoicemailSeed, &CtxClientKDFPerUserVoicemailX25519},
      {&CtxClientKDFPerUserApplication2_Seed, &CtxClientKDFPerUserApplication2_X25519},
      {&CtxClientKDFPerUserApplication3_Seed, &CtxClientKDFPerUserApplication3_X25519},
  }};
  for (const auto& [seed_label, pair_label] : application_labels) {
    annex.add_application_key()->set_key_bytes(publicKey(derived(seed, *seed_label), *pair_label));
  }
  // Comes last because the digest is taken of the annex as it stands: a field changed after this
  // call would no longer match it.
  storeAnnex1Digest(advert);
  return puk;
}

sigchain_utils::UserKeyAdvertisements ForgePukAdverts(uint8_t seed_byte) {
  const raradiver::v1::PerUserKey advert = ForgePuk(seed_byte).advert;
  // The initialisers are positional and the first four are all byte strings, so two of them
  // swapped would still compile. The application keys start empty and are added below in annex
  // order.
  sigchain_utils::UserKeyAdvertisements adverts{
      advert.encryption().key_bytes(),
      advert.email_encryption().key_bytes(),
      advert.email_randomization_commitment().commitment_bytes(),
      advert.annex_1().randomization_commitment().commitment_bytes(),
      {}};
  for (const raradiver::v1::KID& key : advert.annex_1().application_key()) {
    adverts.application_x25519_public_keys.push_back(key.key_bytes());
  }
  return adverts;
}

client::PerUserKeyEntry ForgePukEntry(const raradiver::v1::PerUserKey& advert, uint64_t seqno,
                                      uint64_t latest_seqno_with_access) {
  client::PerUserKeyEntry entry;
  entry.mutable_seqno()->set_seqno(seqno);
  *entry.mutable_encryption() = advert.encryption();
  *entry.mutable_email_encryption() = advert.email_encryption();
  *entry.mutable_email_randomization_commitment() = advert.email_randomization_commitment();
  entry.mutable_latest_seqno_with_access()->set_seqno(latest_seqno_with_access);
  // Without an annex the entry's randomization commitment stays unset and its application keys
  // stay empty.
  if (advert.has_annex_1()) {
    *entry.mutable_randomization_commitment() = advert.annex_1().randomization_commitment();
    *entry.mutable_application_encryption() = advert.annex_1().application_key();
  }
  return entry;
}

// One seed feeds both pairs; the two labels keep the signing key and the encryption key apart.
DeviceKey ForgeBoxDeviceKey(uint8_t seed_byte) {
  const SecretKeySeedBase seed = seedOf(std::string(32, static_cast<char>(seed_byte)));
  return DeviceKey(seed.DeriveSigningKeyPair("forged device signing", kZeroSalt),
                   seed.DeriveEncryptionKeyPair("forged device encryption", kZeroSalt));
}

raradiver::v1::PerUserKeyDeviceBoxAssociatedData PukBoxAd(uint32_t generation) {
  raradiver::v1::PerUserKeyDeviceBoxAssociatedData ad;
  ad.mutable_v()->set_version(1);
  ad.mutable_g()->set_generation(generation);
  return ad;
}

raradiver::v1::UserKeyBox SealPukSeedBox(
    const std::string& seed, const raradiver::v1::PerUserKeyDeviceBoxAssociatedData& ad,
    const DeviceKey& sender, const jexobox::encryption::asymmetric::PublicKey& receiver) {
  raradiver::v1::UserKeyBox box =
      seal(CtxClientADPUKPropagation, WoofDigest(ad),
           std::vector<uint8_t>(seed.begin(), seed.end()), sender, receiver);
  *box.mutable_ad() = ad;
  return box;
}

// Both parameters are integers with the seqno first, so swapped arguments would compile:
// EscrowBoxAd(5, 1) is version 1 naming link 5.
raradiver::v1::EscrowKeyBoxAssociatedData EscrowBoxAd(uint64_t escrowed_user_seqno,
                                                      uint32_t version) {
  raradiver::v1::EscrowKeyBoxAssociatedData ad;
  ad.mutable_v()->set_version(version);
  ad.mutable_escrowed_user_seqno()->set_seqno(escrowed_user_seqno);
  return ad;
}

raradiver::v1::UserKeyBox SealEscrowBox(
    const DeviceKey& escrow_device, const raradiver::v1::EscrowKeyBoxAssociatedData& ad,
    const DeviceKey& sender, const jexobox::encryption::asymmetric::PublicKey& admin_puk) {
  std::vector<uint8_t> key = escrow_device.Serialize();
  // Handed over while the buffer still holds the key, which the wipe below ends.
  testing_util::WatchSecret(testing_util::SecretKind::kEscrowedKey, key);
  raradiver::v1::UserKeyBox box =
      seal(CtxClientADEscrowDevice, WoofDigest(ad), key, sender, admin_puk);
  // seal() reads the key through a reference, so the wipe has to follow it: done earlier, the box
  // would carry the wiped bytes.
  jexobox::util::wipe_bytes(key.data(), key.size());
  *box.mutable_escrow_ad() = ad;
  return box;
}

}  // namespace jexobase::testing
