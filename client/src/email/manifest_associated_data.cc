#include "email/manifest_associated_data.h"

#include "core/proto_bytes.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::jxmail {

std::array<uint8_t, 32> assemble_associated_data(
    const NormalizedJxmailAddress& sender_address, const email_crypto::EntityID& signer_id,
    const email_crypto::SigningKID& signer_kid,
    const std::optional<jexobox::signing::PublicKey>& signing_public_key,
    const NormalizedJxmailAddress& signer_address,
    const jexobox::encryption::asymmetric::PublicKey& ephemeral_public_key,
    const email_crypto::EntityID& recipient_id, const email_crypto::EmailKID& recipient_kid,
    const jexobox::encryption::asymmetric::PublicKey& recipient_public_key,
    const NormalizedJxmailAddress& recipient_address,
    const std::array<uint8_t, 32>& manifest_ciphertext_hash,
    const std::optional<std::array<uint8_t, 32>>& bcc_commitment, uint64_t version,
    const raradiver::v1::HistoryTreeRoot& jtt_root,
    const std::optional<email_crypto::RecipientSigMaterialTransport>& sigmat_xport) {
  email_crypto::RecipientSigMaterial material;
  if (signing_public_key) {
    *material.mutable_signer_id() = signer_id;
    *material.mutable_signer_kid() = signer_kid;
    material.mutable_public_signing_key()->set_key(containerToProtoBytes(*signing_public_key));
    material.mutable_signer_email_address()->set_email(signer_address.ToString());
    material.mutable_sender_email_address()->set_email(sender_address.ToString());
  }
  material.mutable_ephemeral_sender_public_encryption_key()->set_key(
      containerToProtoBytes(ephemeral_public_key));
  *material.mutable_recipient_id() = recipient_id;
  *material.mutable_recipient_encryption_kid() = recipient_kid;
  material.mutable_recipient_public_encryption_key()->set_key(
      containerToProtoBytes(recipient_public_key));
  material.mutable_recipient_email_address()->set_email(recipient_address.ToString());
  material.mutable_manifest_ciphertext_hash()->set_hash(
      containerToProtoBytes(manifest_ciphertext_hash));
  if (bcc_commitment) {
    material.mutable_bcc_commitment()->set_hash(containerToProtoBytes(*bcc_commitment));
  }
  material.set_manifest_version(version);
  *material.mutable_jtt_root() = jtt_root;
  if (sigmat_xport) *material.mutable_sigmat_xport() = *sigmat_xport;
  return WoofDigest(material);
}

}  // namespace jexobase::jxmail
