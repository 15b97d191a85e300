#include "email/box_associated_data.h"

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <map>
#include <string>

#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::jxmail::manifest_test {

std::array<uint8_t, 32> BoxAssociatedData(
    const email_crypto::ManifestCiphertextTransport& transport,
    const email_crypto::RecipientBoxes_RecipientBox& box) {
  const std::string& ciphertext = transport.manifest_ciphertext();
  unsigned char ciphertext_hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(ciphertext.data()), ciphertext.size(),
         ciphertext_hash);

  email_crypto::RecipientSigMaterial material;
  *material.mutable_signer_id() = transport.signer_id();
  *material.mutable_signer_kid() = transport.signer_kid();
  *material.mutable_public_signing_key() = transport.public_signing_key();
  *material.mutable_signer_email_address() = transport.signer_email_address();
  material.mutable_sender_email_address()->set_email(
      transport.has_sender_email_address() ? transport.sender_email_address().email()
                                           : transport.signer_email_address().email());
  *material.mutable_ephemeral_sender_public_encryption_key() =
      transport.ephemeral_sender_public_encryption_key();
  *material.mutable_recipient_id() = box.recipient_id();
  *material.mutable_recipient_encryption_kid() = box.recipient_encryption_kid();
  *material.mutable_recipient_public_encryption_key() = box.recipient_public_encryption_key();
  *material.mutable_recipient_email_address() = box.recipient_email_address();
  material.mutable_manifest_ciphertext_hash()->set_hash(
      std::string(reinterpret_cast<const char*>(ciphertext_hash), sizeof(ciphertext_hash)));
  *material.mutable_bcc_commitment() = transport.bcc_commitment();
  material.set_manifest_version(transport.manifest_version());
  material.mutable_jtt_root();
  return WoofDigest(material);
}

void RecomputeRecipientCommitment(email_crypto::ManifestCiphertextTransport& transport) {
  std::map<std::string, const email_crypto::RecipientBoxes_RecipientBox*> first_of_address;
  for (const auto& box : transport.recipient_boxes().boxes()) {
    first_of_address.emplace(box.recipient_email_address().email(), &box);
  }
  email_crypto::RecipientCommitmentSigMaterial commitments;
  for (const auto& [address, box] : first_of_address) {
    if (box->recipient_public_encryption_key().key().empty()) continue;
    const std::array<uint8_t, 32> ad = BoxAssociatedData(transport, *box);
    commitments.add_recipient_commitments()->set_hash(std::string(ad.begin(), ad.end()));
  }
  const std::array<uint8_t, 32> digest = WoofDigest(commitments);
  const std::string& key = transport.recipient_commitment_key();
  unsigned char mac[SHA256_DIGEST_LENGTH];
  unsigned int mac_size = sizeof(mac);
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), digest.data(), digest.size(), mac,
       &mac_size);
  transport.mutable_recipient_commitment()->set_hash(
      std::string(reinterpret_cast<const char*>(mac), mac_size));
}

}  // namespace jexobase::jxmail::manifest_test
