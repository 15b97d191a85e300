#include "email/test_manifest_opening.h"

#include "email/validate_manifest.h"

namespace jexobase::jxmail::manifest_test {

testing::SimulatedEmailUsers Readers() {
  testing::SimulatedEmailUsers users;
  testing::SimulatedUser bob;
  bob.adn = "example.com";
  users.AddUser(kReader, bob);
  return users;
}

std::unique_ptr<PieceDecrypter> Open(const TestManifestBuilder& builder,
                                     const email_crypto::ManifestCiphertextTransport& transport,
                                     const EmailEntityWithSecrets& reader, const Reading& reading) {
  std::vector<EmailEntity> sender_entities;
  if (reading.sender_entities) {
    sender_entities = *reading.sender_entities;
  } else if (builder.SenderAddress().ToString() == kSigner) {
    sender_entities = builder.Users().Entities(kSigner);
  }
  std::optional<EmailEntity> signer = reading.signer;
  if (!signer && manifest_is_signed(transport)) signer = builder.Signer();
  return CreatePieceDecrypter(transport.SerializeAsString(), builder.SenderAddress(),
                              sender_entities, signer, reader, builder.Header(),
                              DecryptOptions{reading.mailbox});
}

EmailEntity SignerWithKey(const TestManifestBuilder& builder,
                          const jexobox::signing::PublicKey& key, KeyValidity validity,
                          const std::string& adn) {
  const EmailEntity signer = builder.Signer();
  const DeviceSigningPublicKey& current = builder.SignerKey().to_public_key();
  return EmailEntity(signer.get_email_address(), signer.get_entity_id(),
                     signer.get_latest_encryption_key(),
                     {DeviceSigningPublicKey(current.get_jb_device_id(),
                                             current.get_device_generation(), key, validity)},
                     signer.get_seqno(), adn, signer.get_fp_tails());
}

}  // namespace jexobase::jxmail::manifest_test
