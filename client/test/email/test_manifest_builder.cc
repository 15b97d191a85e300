#include "email/test_manifest_builder.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/proto_bytes.h"
#include "core/protocol_constants.h"
#include "email/manifest_associated_data.h"
#include "email/recipient_sigchain_access_token.h"
#include "keymaterial/email/email_kid.h"
#include "util/crypto_utils.h"
#include "zududur/cpp/cake/whole_string.h"
#include "zududur/cpp/curve25519_key_pair.h"
#include "zududur/cpp/hashes.h"
#include "zududur/cpp/secret_key.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::jxmail::manifest_test {

namespace {

std::vector<uint8_t> RandomKey() { return crypto_utils::MakeRandomBytes(32); }

std::string EncryptedManifest(const cake_aes::Key& key, const std::vector<ManifestEntry>& entries,
                              const std::optional<bool>& end_to_end_flag,
                              const std::string& trailing_bytes) {
  email_crypto::Manifest manifest;
  for (const ManifestEntry& entry : entries) {
    email_crypto::Manifest_Entry* added = manifest.add_entries();
    added->set_piece_key(containerToProtoBytes(entry.piece_key));
    added->mutable_ciphertext_hash()->set_hash(containerToProtoBytes(entry.ciphertext_hash));
  }
  if (end_to_end_flag) manifest.mutable_spare_fields()->add_bools(*end_to_end_flag);
  return cake_aes::encrypt(key, manifest.SerializeAsString() + trailing_bytes);
}

// Before version 22 a box was sealed with cake_aes under a key derived from
// the X25519 secret, the manifest label and the associated data.
std::string SealKeyBox(uint64_t version, const Curve25519KeyPair& ephemeral,
                       const jexobox::encryption::asymmetric::PublicKey& recipient_key,
                       const std::string& manifest_label, const std::string& key_box,
                       const std::array<uint8_t, 32>& ad) {
  if (version >= 22) {
    Curve25519KeyPair sender = ephemeral;
    return crypto_utils::BoxSharedKey(&sender, recipient_key, CtxClientKDFEmailBoxSharedKey,
                                      key_box, ad);
  }
  const auto box_key =
      SecretKey::DeriveFrom(ephemeral.DiffieHellmanExchange(recipient_key), manifest_label, ad)
          .GetSecretKey();
  cake_aes::Key key;
  std::copy(box_key.begin(), box_key.end(), key.begin());
  return cake_aes::encrypt(key, key_box);
}

}  // namespace

TestRecipient OpenableBy(const EmailEntity& entity) {
  return TestRecipient{entity.get_email_address().ToString(), entity.get_entity_type(), true,
                       entity};
}

email_crypto::EntityID TestEntityId(const std::string& address, EntityType type) {
  email_crypto::EntityID id;
  id.set_id("id:" + address);
  id.set_entity_type(static_cast<uint32_t>(type));
  return id;
}

EmailEntity TestEntity(const std::string& address, EntityType type) {
  return EmailEntity(NormalizedJxmailAddress(address), TestEntityId(address, type), std::nullopt,
                     std::nullopt, "", FPSigchainTails());
}

namespace {

testing::SimulatedEmailUsers WithSigner(const std::string& address) {
  testing::SimulatedEmailUsers users;
  testing::SimulatedUser signer;
  signer.seqno = 7;
  signer.adn = "example.com";
  users.AddUser(address, signer);
  return users;
}

}  // namespace

TestManifestBuilder::TestManifestBuilder()
    : users_(WithSigner(kSignerAddress)),
      signer_(users_.WithSecrets(kSignerAddress)),
      sender_(kSignerAddress),
      recipients_{{"bob@example.com"}, {"carol@example.com"}} {}

TestManifestBuilder& TestManifestBuilder::Version(uint64_t version) {
  version_ = version;
  return *this;
}

TestManifestBuilder& TestManifestBuilder::SignedBy(EmailEntityWithSecrets signer) {
  sender_ = signer.get_email_address().ToString();
  signer_ = std::move(signer);
  return *this;
}

TestManifestBuilder& TestManifestBuilder::Sender(const std::string& address) {
  sender_ = address;
  return *this;
}

TestManifestBuilder& TestManifestBuilder::Recipients(std::vector<TestRecipient> recipients) {
  recipients_ = std::move(recipients);
  return *this;
}

TestManifestBuilder& TestManifestBuilder::Unsigned() {
  signed_ = false;
  return *this;
}

TestManifestBuilder& TestManifestBuilder::BccHeader(std::string header) {
  bcc_header_ = std::move(header);
  return *this;
}

TestManifestBuilder& TestManifestBuilder::PasswordExpiration(uint64_t seconds) {
  password_expiration_seconds_ = seconds;
  return *this;
}

TestManifestBuilder& TestManifestBuilder::WithSecrets() {
  with_secrets_ = true;
  return *this;
}

TestManifestBuilder& TestManifestBuilder::Entries(std::vector<ManifestEntry> entries) {
  entries_ = std::move(entries);
  return *this;
}

TestManifestBuilder& TestManifestBuilder::EndToEndFlag(std::optional<bool> flag) {
  end_to_end_flag_ = flag;
  return *this;
}

TestManifestBuilder& TestManifestBuilder::TrailingManifestBytes(std::string bytes) {
  trailing_manifest_bytes_ = std::move(bytes);
  return *this;
}

TestManifestBuilder& TestManifestBuilder::ManifestKey(const cake_aes::Key& key) {
  manifest_key_ = key;
  return *this;
}

TestManifestBuilder& TestManifestBuilder::TrailingKeyBoxBytes(std::string bytes) {
  trailing_key_box_bytes_ = std::move(bytes);
  return *this;
}

TestManifestBuilder& TestManifestBuilder::ManifestCiphertext(std::string ciphertext) {
  manifest_ciphertext_ = std::move(ciphertext);
  return *this;
}

TestManifestBuilder& TestManifestBuilder::KeyBoxSignature(bool present) {
  key_box_signature_ = present;
  return *this;
}

TestManifestBuilder& TestManifestBuilder::ForgedBoxSignature(const SigningKeyPair& key) {
  box_forger_ = key;
  return *this;
}

email_crypto::ManifestCiphertextTransport TestManifestBuilder::Build() const {
  email_crypto::ManifestCiphertextTransport transport;
  transport.set_manifest_version(version_);
  transport.mutable_jtt_root();
  transport.set_password_expiration_seconds(password_expiration_seconds_);
  const cake_aes::Key manifest_key = manifest_key_.value_or(cake_aes::generate_key());
  transport.set_manifest_ciphertext(manifest_ciphertext_.value_or(
      EncryptedManifest(manifest_key, entries_, end_to_end_flag_, trailing_manifest_bytes_)));
  const std::array<uint8_t, 32> ciphertext_hash =
      jexobox::sha256::sha256(transport.manifest_ciphertext());
  Curve25519KeyPair ephemeral = Curve25519KeyPair::KeyGen();
  transport.mutable_ephemeral_sender_public_encryption_key()->set_key(
      containerToProtoBytes(ephemeral.PublicKey()));

  const NormalizedJxmailAddress signer_address = signer_.get_email_address();
  const email_crypto::EntityID signer_id = signer_.get_entity_id();
  const SigningKeyPair& signer_key = SignerKey().get_keypair();
  const email_crypto::SigningKID signer_kid = SignerKey().to_public_key().get_kid();
  std::optional<jexobox::signing::PublicKey> signing_key;
  std::optional<std::array<uint8_t, 32>> bcc_commitment;
  if (signed_) {
    signing_key = signer_key.PublicKey();
    const std::vector<uint8_t> bcc_key = RandomKey();
    bcc_commitment = jexobox::sha256::hmac_sha256(bcc_key, bcc_header_);
    *transport.mutable_signer_id() = signer_id;
    *transport.mutable_signer_kid() = signer_kid;
    transport.mutable_signer_email_address()->set_email(signer_address.ToString());
    transport.mutable_public_signing_key()->set_key(
        containerToProtoBytes(box_forger_ ? box_forger_->PublicKey() : *signing_key));
    transport.set_bcc_commitment_key(containerToProtoBytes(bcc_key));
    transport.mutable_bcc_commitment()->set_hash(containerToProtoBytes(*bcc_commitment));
    transport.mutable_signer_snapshot()->mutable_adn()->set_domain(signer_.get_adn());
    transport.mutable_signer_snapshot()->mutable_user_sigchain_seqno()->set_seqno(
        signer_.get_seqno());
    if (sender_ != signer_address.ToString())
      transport.mutable_sender_email_address()->set_email(sender_);
  }

  std::vector<TestRecipient> recipients = recipients_;
  std::sort(recipients.begin(), recipients.end(),
            [](const TestRecipient& a, const TestRecipient& b) { return a.address < b.address; });
  email_crypto::RecipientCommitmentSigMaterial commitments;
  email_crypto::RecipientBoxes* boxes = transport.mutable_recipient_boxes();
  for (const TestRecipient& recipient : recipients) {
    email_crypto::RecipientBoxes_RecipientBox* box = boxes->add_boxes();
    *box->mutable_recipient_id() = recipient.entity
                                       ? recipient.entity->get_entity_id()
                                       : TestEntityId(recipient.address, recipient.type);
    box->mutable_recipient_email_address()->set_email(recipient.address);
    if (!recipient.keyed) continue;

    const jexobox::encryption::asymmetric::PublicKey recipient_key =
        recipient.entity ? recipient.entity->get_latest_encryption_key().get_public_key()
                         : Curve25519KeyPair::KeyGen().PublicKey();
    *box->mutable_recipient_encryption_kid() =
        recipient.entity ? recipient.entity->get_latest_encryption_key().get_kid()
                         : MakeEmailKid(KeyType::PER_USER_EMAIL_SEED, 1);
    if (recipient.entity) {
      box->mutable_recipient_snapshot()->mutable_adn()->set_domain(recipient.entity->get_adn());
    }
    box->mutable_recipient_public_encryption_key()->set_key(containerToProtoBytes(recipient_key));
    const std::array<uint8_t, 32> ad = assemble_associated_data(
        NormalizedJxmailAddress(sender_), signer_id, signer_kid, signing_key, signer_address,
        ephemeral.PublicKey(), box->recipient_id(), box->recipient_encryption_kid(), recipient_key,
        NormalizedJxmailAddress(recipient.address), ciphertext_hash, bcc_commitment, version_,
        transport.jtt_root(), std::nullopt);
    email_crypto::RecipientBoxes_RecipientKeyBox key_box;
    key_box.set_manifest_key(containerToProtoBytes(manifest_key));
    if (key_box_signature_.value_or(signed_)) {
      const SigningKeyPair& box_signer = box_forger_ ? *box_forger_ : signer_key;
      key_box.mutable_detached_signature()->set_sig(
          containerToProtoBytes(box_signer.Sign(CtxClientKDFDeriveEmailSignedManifest, ad)));
    }
    if (signed_) {
      commitments.add_recipient_commitments()->set_hash(containerToProtoBytes(ad));
      if (recipient.type == EntityType::E2E_USER || recipient.type == EntityType::E2E_GROUP) {
        *box->mutable_recipient_sigchain_access_token() = make_recipient_sigchain_access_token(
            signer_id, signer_key, box->recipient_id(), ciphertext_hash, transport.jtt_root());
      }
    }
    box->set_sealed_key_box(SealKeyBox(
        version_, ephemeral, recipient_key,
        signed_ ? CtxClientKDFDeriveEmailSignedManifest : CtxClientKDFDeriveEmailUnsignedManifest,
        key_box.SerializeAsString() + trailing_key_box_bytes_, ad));
  }

  if (signed_) {
    const std::array<uint8_t, 32> commitment_hash = WoofDigest(commitments);
    if (version_ < 21) {
      const std::vector<uint8_t> key = RandomKey();
      transport.set_recipient_commitment_key(containerToProtoBytes(key));
      transport.mutable_recipient_commitment()->set_hash(
          containerToProtoBytes(jexobox::sha256::hmac_sha256(
              key, std::vector<uint8_t>(commitment_hash.begin(), commitment_hash.end()))));
    } else {
      transport.mutable_recipient_commitment_signature()->set_sig(
          containerToProtoBytes(signer_key.Sign(CtxClientSigRecipientCommitment, commitment_hash)));
    }
  }
  if (with_secrets_) {
    email_crypto::ManifestCiphertextTransport::Secrets* secrets = transport.mutable_secrets();
    secrets->set_key(crypto_utils::MakeRandomByteStr(32));
    email_crypto::ManifestCiphertextTransport_Secrets_EntryForPasswordEncryption* entry =
        secrets->add_entries();
    entry->mutable_email()->set_email("frank@outside.example");
    entry->set_key(crypto_utils::MakeRandomByteStr(32));
  }
  return transport;
}

}  // namespace jexobase::jxmail::manifest_test
