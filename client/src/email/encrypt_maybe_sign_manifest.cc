#include <gsl/util>
#include <set>

#include "core/current_manifest_version.h"
#include "core/proto_bytes.h"
#include "core/protocol_constants.h"
#include "email/manifest_associated_data.h"
#include "email/manifest_piece_keys.h"
#include "email/recipient_sigchain_access_token.h"
#include "email/signed_manifest.h"
#include "email/validate_manifest.h"
#include "util/crypto_utils.h"
#include "zududur/cpp/cake/whole_string.h"
#include "zududur/cpp/curve25519_key_pair.h"
#include "zududur/cpp/hashes.h"
#include "zududur/cpp/wipers.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::jxmail {
namespace {

// What a signed manifest binds about its signer, all from the signer's
// current device key.
struct Signing {
  const SigningKeyPair& key_pair;
  email_crypto::EntityID id;
  email_crypto::SigningKID kid;
  jexobox::signing::PublicKey public_key;
  NormalizedJxmailAddress address;
  std::vector<uint8_t> bcc_commitment_key;
  std::array<uint8_t, 32> bcc_commitment;
};

Signing SigningFor(const EmailEntityWithSecrets& signer, const std::string& bcc_header) {
  const auto& device_key = signer.get_current_signing_keypair();
  auto bcc_commitment_key = crypto_utils::MakeRandomBytes(32);
  const auto bcc_commitment = jexobox::sha256::hmac_sha256(bcc_commitment_key, bcc_header);
  return Signing{device_key.get_keypair(),
                 signer.get_entity_id(),
                 device_key.to_public_key().get_kid(),
                 device_key.get_keypair().PublicKey(),
                 signer.get_email_address(),
                 std::move(bcc_commitment_key),
                 bcc_commitment};
}

email_crypto::EntitySnapshot SnapshotOf(const EmailEntity& entity) {
  email_crypto::EntitySnapshot snapshot;
  snapshot.mutable_adn()->set_domain(entity.get_adn());
  if (entity.has_seqno()) snapshot.mutable_user_sigchain_seqno()->set_seqno(entity.get_seqno());
  return snapshot;
}

std::string EncryptManifest(const cake_aes::Key& manifest_key,
                            const std::vector<ManifestEntry>& entries, bool end_to_end) {
  email_crypto::Manifest manifest;
  const ManifestPieceKeysWiper wipe_manifest{&manifest};
  for (const auto& entry : entries) {
    auto* added = manifest.add_entries();
    added->set_piece_key(containerToProtoBytes(entry.piece_key));
    added->mutable_ciphertext_hash()->set_hash(containerToProtoBytes(entry.ciphertext_hash));
  }
  manifest.mutable_spare_fields()->add_bools(end_to_end);
  std::string plaintext = manifest.SerializeAsString();
  const jexobox::util::StringWiper wipe_plaintext{&plaintext};
  return cake_aes::encrypt(manifest_key, plaintext);
}

void SetSigner(email_crypto::ManifestCiphertextTransport& transport, const Signing& signing,
               const EmailEntityWithSecrets& signer, const NormalizedJxmailAddress& sender) {
  *transport.mutable_signer_id() = signing.id;
  *transport.mutable_signer_kid() = signing.kid;
  transport.mutable_public_signing_key()->set_key(containerToProtoBytes(signing.public_key));
  transport.mutable_signer_email_address()->set_email(signing.address.ToString());
  transport.set_bcc_commitment_key(containerToProtoBytes(signing.bcc_commitment_key));
  *transport.mutable_signer_snapshot() = SnapshotOf(signer);
  if (sender != signing.address) {
    transport.mutable_sender_email_address()->set_email(sender.ToString());
  }
  transport.mutable_bcc_commitment()->set_hash(containerToProtoBytes(signing.bcc_commitment));
}

}  // namespace

std::string encrypt_maybe_sign_manifest(
    const NormalizedJxmailAddress& sender_address, const std::vector<EmailEntity>& sender_entities,
    const EmailEntityWithSecrets* signer, const std::vector<EmailEntity>& all_entities,
    bool end_to_end, const std::vector<ManifestEntry>& entries, const std::string& bcc_header,
    const std::optional<email_crypto::ManifestCiphertextTransport_Secrets>& secrets,
    uint64_t password_expiration_seconds) {
  auto manifest_key = cake_aes::generate_key();
  auto wipe_key =
      gsl::finally([&] { jexobox::util::wipe_bytes(manifest_key.data(), manifest_key.size()); });
  auto ephemeral = Curve25519KeyPair::KeyGen();
  const auto ephemeral_public = ephemeral.PublicKey();

  std::optional<Signing> signing;
  if (signer) signing.emplace(SigningFor(*signer, bcc_header));
  auto wipe_bcc_key = gsl::finally([&] {
    if (signing) {
      jexobox::util::wipe_bytes(signing->bcc_commitment_key.data(),
                                signing->bcc_commitment_key.size());
    }
  });
  const std::string& box_signature_label =
      signing ? CtxClientKDFDeriveEmailSignedManifest : CtxClientKDFDeriveEmailUnsignedManifest;

  const std::string ciphertext = EncryptManifest(manifest_key, entries, end_to_end);
  const auto ciphertext_hash = jexobox::sha256::sha256(ciphertext);
  const raradiver::v1::HistoryTreeRoot jtt_root;
  const uint64_t version = get_current_manifest_version();

  email_crypto::ManifestCiphertextTransport transport;
  transport.set_manifest_version(version);
  *transport.mutable_jtt_root() = jtt_root;
  transport.set_password_expiration_seconds(password_expiration_seconds);
  if (signing) SetSigner(transport, *signing, *signer, sender_address);
  transport.mutable_ephemeral_sender_public_encryption_key()->set_key(
      containerToProtoBytes(ephemeral_public));
  transport.set_manifest_ciphertext(ciphertext);
  auto* boxes = transport.mutable_recipient_boxes();

  // One box per address: the first entity collected for it.
  const std::set<EmailEntity> recipients(all_entities.begin(), all_entities.end());
  email_crypto::RecipientCommitmentSigMaterial commitments;
  for (const auto& recipient : recipients) {
    auto* box = boxes->add_boxes();
    *box->mutable_recipient_id() = recipient.get_entity_id();
    box->mutable_recipient_email_address()->set_email(recipient.get_email_address().ToString());
    if (!recipient.has_encryption_key()) continue;

    const auto& key = recipient.get_latest_encryption_key();
    const auto ad = assemble_associated_data(
        sender_address, signing ? signing->id : email_crypto::EntityID(),
        signing ? signing->kid : email_crypto::SigningKID(),
        signing ? std::optional(signing->public_key) : std::nullopt,
        signing ? signing->address : NormalizedJxmailAddress(""), ephemeral_public,
        recipient.get_entity_id(), key.get_kid(), key.get_public_key(),
        recipient.get_email_address(), ciphertext_hash,
        signing ? std::optional(signing->bcc_commitment) : std::nullopt, version, jtt_root,
        std::nullopt);
    commitments.add_recipient_commitments()->set_hash(containerToProtoBytes(ad));

    email_crypto::RecipientBoxes_RecipientKeyBox key_box;
    key_box.set_manifest_key(containerToProtoBytes(manifest_key));
    if (signing) {
      key_box.mutable_detached_signature()->set_sig(
          containerToProtoBytes(signing->key_pair.Sign(box_signature_label, ad)));
    }
    std::string serialized_key_box = key_box.SerializeAsString();
    const jexobox::util::StringWiper wipe_key_box{&serialized_key_box};
    const jexobox::util::StringWiper wipe_boxed_key{key_box.mutable_manifest_key()};

    *box->mutable_recipient_encryption_kid() = key.get_kid();
    box->mutable_recipient_public_encryption_key()->set_key(
        containerToProtoBytes(key.get_public_key()));
    box->set_sealed_key_box(crypto_utils::BoxSharedKey(
        &ephemeral, key.get_public_key(), CtxClientKDFEmailBoxSharedKey, serialized_key_box, ad));
    if (signing && entity_is_e2ee(recipient.get_entity_type())) {
      *box->mutable_recipient_sigchain_access_token() = make_recipient_sigchain_access_token(
          signing->id, signing->key_pair, recipient.get_entity_id(), ciphertext_hash, jtt_root);
    }
    *box->mutable_recipient_snapshot() = SnapshotOf(recipient);
  }

  if (signing) {
    transport.mutable_recipient_commitment_signature()->set_sig(containerToProtoBytes(
        signing->key_pair.Sign(CtxClientSigRecipientCommitment, WoofDigest(commitments))));
  }
  if (secrets) *transport.mutable_secrets() = *secrets;

  validate_manifest(transport, bcc_header, sender_address, sender_entities, signer,
                    NormalizedJxmailAddress(""), ManifestValidationPoint::CREATE_MANIFEST,
                    MailboxType::NONE);
  return transport.SerializeAsString();
}

}  // namespace jexobase::jxmail
