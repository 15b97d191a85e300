#include "email/metadata_signcrypt.h"

#include "email/metadata_padding.h"
#include "email/signcrypt.h"
#include "zududur/cpp/wipers.h"

namespace jexobase::jxmail {

std::string encrypt_and_sign_metadata(const EmailEntityWithSecrets& signer,
                                      const EmailEntityWithSecrets& key_holder,
                                      const std::string& plaintext, const SigncryptConfig& config) {
  const auto& signing_key = signer.get_current_signing_keypair();
  const auto& seed = key_holder.get_latest_seed();
  const auto key = seed.derive_symmetric_key(config.kdf_label);

  email_crypto::SigncryptCiphertextTransport result;
  auto* transport = result.mutable_sigmat_transport();
  *transport->mutable_signer_entity_id() = signer.get_entity_id();
  *transport->mutable_signer_kid() = signing_key.to_public_key().get_kid();
  transport->mutable_signer_email()->set_email(signer.get_email_address().ToString());
  *transport->mutable_encryption_entity_id() = key_holder.get_entity_id();
  *transport->mutable_encryption_kid() = seed.get_kid();
  transport->mutable_encryption_email()->set_email(key_holder.get_email_address().ToString());
  transport->mutable_spare_fields()->add_uint64s(kMetadataVersion);

  std::string padded = pad_metadata(plaintext);
  const jexobox::util::StringWiper wipe_padded{&padded};
  result.mutable_payload_ciphertext()->set_ciphertext(
      signcrypt(signing_key, key, config.signing_label, padded, *transport));
  return result.SerializeAsString();
}

VerifiedMetadata decrypt_and_verify_metadata(
    const EmailEntity& signer, const EmailEntityWithSecrets& key_holder,
    const email_crypto::SigncryptCiphertextTransport& transport, const SigncryptConfig& config) {
  const auto& sigmat = transport.sigmat_transport();
  const auto signer_key =
      signer.get_signing_key_by_kid(sigmat.signer_kid(), config.signer_requirement);
  const auto key =
      key_holder.get_seed_by_kid(sigmat.encryption_kid()).derive_symmetric_key(config.kdf_label);
  std::string padded = designcrypt(signer_key, key, config.signing_label,
                                   transport.payload_ciphertext().ciphertext(), sigmat);
  const jexobox::util::StringWiper wipe_padded{&padded};
  return {unpad_metadata(padded), signer_key.get_validity()};
}

}  // namespace jexobase::jxmail
