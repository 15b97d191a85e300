#include "sigchain/puk.h"

#include <algorithm>
#include <gsl/util>
#include <string>

#include "core/client_exception.h"
#include "core/protocol_constants.h"
#include "zududur/cpp/hashes.h"
#include "zududur/cpp/size_checks.h"
#include "zududur/cpp/symmetric.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {
namespace {

namespace symmetric = jexobox::encryption::symmetric;
using jexobox::encryption::asymmetric::PublicKey;

constexpr auto kUnknownBoxVersion = static_cast<InternalErrorExtendedCode>(123);

// Every per-user-key derivation is salted with zeros: the labels alone keep
// the keys apart.
constexpr std::array<uint8_t, 32> kZeroSalt{};

raradiver::v1::PerUserKeyDeviceBoxAssociatedData firstVersionAd(
    const raradiver::v1::PerUserKeyGeneration& generation) {
  raradiver::v1::PerUserKeyDeviceBoxAssociatedData ad;
  ad.mutable_v()->set_version(1);
  *ad.mutable_g() = generation;
  return ad;
}

SecretKeySeedBase seedOf(const std::string& bytes) {
  symmetric::SecretKey key;
  jexobox::util::check_length_and_copy(key, bytes, "from_string: SecretKey k");
  return SecretKeySeedBase(key);
}

SecretKeySeedBase deriveSeed(const SecretKeySeedBase& from, const std::string& label) {
  return SecretKeySeedBase(from.DeriveSecretKey(label, kZeroSalt));
}

// HMAC-SHA-256 keyed by a derived key over the label's own text.
std::array<uint8_t, 32> commitment(const SecretKeySeedBase& from, const std::string& key_label,
                                   const std::string& label) {
  const symmetric::SecretKey key = from.DeriveSecretKey(key_label, kZeroSalt);
  return jexobox::sha256::hmac_sha256(
      gsl::span<const uint8_t>(key.data(), key.size()),
      gsl::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
}

const std::string& applicationSeedLabel(SigchainAppKeyIndex index) {
  switch (index) {
    case SigchainAppKeyIndex::EMAIL:
      return CtxClientKDFPerUserEmailSeed;
    case SigchainAppKeyIndex::VOICEMAIL:
      return CtxClientKDFPerUserVoicemailSeed;
    case SigchainAppKeyIndex::APPLICATION_2:
      return CtxClientKDFPerUserApplication2_Seed;
    case SigchainAppKeyIndex::APPLICATION_3:
      return CtxClientKDFPerUserApplication3_Seed;
  }
  throw ClientException(1, "PUK: unknown application key index",
                        static_cast<InternalErrorExtendedCode>(37));
}

const std::string& applicationX25519Label(SigchainAppKeyIndex index) {
  switch (index) {
    case SigchainAppKeyIndex::EMAIL:
      return CtxClientKDFPerUserEmailX25519;
    case SigchainAppKeyIndex::VOICEMAIL:
      return CtxClientKDFPerUserVoicemailX25519;
    case SigchainAppKeyIndex::APPLICATION_2:
      return CtxClientKDFPerUserApplication2_X25519;
    case SigchainAppKeyIndex::APPLICATION_3:
      return CtxClientKDFPerUserApplication3_X25519;
  }
  throw ClientException(1, "PUK: unknown application key index",
                        static_cast<InternalErrorExtendedCode>(37));
}

}  // namespace

PUK::PUK(const raradiver::v1::PerUserKeyGeneration& generation) : PUK(firstVersionAd(generation)) {}

PUK::PUK(const raradiver::v1::PerUserKeyDeviceBoxAssociatedData& ad)
    : PUK(SecretKeySeedBase::KeyGen(), ad) {}

PUK::PUK(const SecretKeySeedBase& seed, const raradiver::v1::PerUserKeyDeviceBoxAssociatedData& ad)
    : ad_(ad), seed_(seed), email_seed_(deriveSeed(seed, CtxClientKDFPerUserEmailSeedLegacy)) {}

PUK::PUK(const client::PerUserKeyFull& full) : PUK(seedOf(full.seed()), full.ad()) {}

PUK PUK::UnboxFromDevice(const raradiver::v1::UserKeyBox& box, const DeviceKey& device) {
  const uint32_t version = box.ad().v().version();
  if (version != 1) {
    throw ClientException(
        1, "UnboxFromDevice: unrecognized UserKeyBox version " + std::to_string(version),
        kUnknownBoxVersion);
  }
  PublicKey sender;
  jexobox::util::check_length_and_copy(sender, box.sender_key().key_bytes(),
                                       "from_string: PublicKey k");
  const symmetric::SecretKey shared = device.DiffieHellmanExchange(sender);
  const std::array<uint8_t, 32> ad_digest = WoofDigest(box.ad());
  const std::string& ciphertext = box.ciphertext().ciphertext_bytes();
  std::vector<uint8_t> plaintext =
      symmetric::decrypt(shared, CtxClientADPUKPropagation, ad_digest,
                         std::vector<uint8_t>(ciphertext.begin(), ciphertext.end()));
  symmetric::SecretKey seed;
  const std::size_t size = plaintext.size();
  if (size == seed.size()) std::copy(plaintext.begin(), plaintext.end(), seed.begin());
  jexobox::util::wipe_bytes(plaintext.data(), plaintext.size());
  jexobox::util::check_size(size, seed.size(), "from_vector: SecretKey k",
                            jexobox::util::ThrowIf::kNotEqual);
  return PUK(SecretKeySeedBase(seed), box.ad());
}

raradiver::v1::UserKeyBox PUK::BoxForDevice(const DeviceKey& sender,
                                            const PublicKey& receiver) const {
  const symmetric::SecretKey shared = sender.DiffieHellmanExchange(receiver);
  std::vector<uint8_t> plaintext(seed_.Seed().begin(), seed_.Seed().end());
  const auto wipe =
      gsl::finally([&plaintext] { jexobox::util::wipe_bytes(plaintext.data(), plaintext.size()); });
  const std::vector<uint8_t> ciphertext =
      symmetric::encrypt(shared, CtxClientADPUKPropagation, WoofDigest(ad_), plaintext);

  raradiver::v1::UserKeyBox box;
  *box.mutable_ad() = ad_;
  const PublicKey sender_key = sender.PublicEncryptionKey();
  box.mutable_sender_key()->set_key_bytes(std::string(sender_key.begin(), sender_key.end()));
  box.mutable_receiver_key()->set_key_bytes(std::string(receiver.begin(), receiver.end()));
  box.mutable_ciphertext()->set_ciphertext_bytes(std::string(ciphertext.begin(), ciphertext.end()));
  return box;
}

client::PerUserKeyFull PUK::Serialize() const {
  client::PerUserKeyFull full;
  full.set_seed(std::string(seed_.Seed().begin(), seed_.Seed().end()));
  *full.mutable_ad() = ad_;
  return full;
}

raradiver::v1::PerUserKeyGeneration PUK::Generation() const { return ad_.g(); }

PUK PUK::CloneWithGen(const raradiver::v1::PerUserKeyGeneration& generation) const {
  return PUK(seed_, firstVersionAd(generation));
}

Curve25519KeyPair PUK::X25519() const {
  return seed_.DeriveEncryptionKeyPair(CtxClientKDFPerUserX25519, kZeroSalt);
}

symmetric::SecretKey PUK::GetSymmetricKey() const {
  return seed_.DeriveSecretKey(CtxClientKDFPerUserSymmetricKey, kZeroSalt);
}

std::array<uint8_t, 32> PUK::RandomizationCommitment() const {
  return commitment(seed_, CtxClientKDFPerUserRandomizationSeed,
                    CtxClientKDFPerUserRandomizationCommitment);
}

Curve25519KeyPair PUK::EmailX25519() const {
  return email_seed_.DeriveEncryptionKeyPair(CtxClientKDFPerUserEmailX25519Legacy, kZeroSalt);
}

std::array<uint8_t, 32> PUK::EmailRandomizationCommitment() const {
  return commitment(email_seed_, CtxClientKDFPerUserEmailRandomizationSeed,
                    CtxClientKDFPerUserEmailRandomizationCommitment);
}

SecretKeySeedBase PUK::ApplicationSeed(SigchainAppKeyIndex index) const {
  return deriveSeed(seed_, applicationSeedLabel(index));
}

Curve25519KeyPair PUK::ApplicationX25519(SigchainAppKeyIndex index) const {
  return ApplicationSeed(index).DeriveEncryptionKeyPair(applicationX25519Label(index), kZeroSalt);
}

std::vector<PublicKey> PUK::ApplicationX25519PublicKeys() const {
  std::vector<PublicKey> keys;
  for (const SigchainAppKeyIndex index :
       {SigchainAppKeyIndex::EMAIL, SigchainAppKeyIndex::VOICEMAIL,
        SigchainAppKeyIndex::APPLICATION_2, SigchainAppKeyIndex::APPLICATION_3}) {
    keys.push_back(ApplicationX25519(index).PublicKey());
  }
  return keys;
}

symmetric::SecretKey PUK::DiffieHellmanExchange(const PublicKey& peer) const {
  return X25519().DiffieHellmanExchange(peer);
}

}  // namespace jexobase
