#pragma once

// Manifests made by hand for the validation and opening tests, of any
// version 20 to 23, signed or not: version 20 carries the HMAC recipient
// commitment and 21 the signed one, which the creation code never writes;
// boxes below version 22 are sealed in the older cake form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/entity_type.h"
#include "api/manifest_entry.h"
#include "email_crypto/manifest.pb.h"
#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/email_entity_with_secrets.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "support/simulated_email_users.h"
#include "zududur/cpp/cake/cake_aes_key.h"
#include "zududur/cpp/signing_key_pair.h"

namespace jexobase::jxmail::manifest_test {

struct TestRecipient {
  std::string address;
  EntityType type = EntityType::E2E_USER;
  // A recipient without a key gets a box with only its id and address.
  bool keyed = true;
  // Boxed to this entity's id and latest encryption key, so that whoever
  // holds its seed can open the box; otherwise to a made-up id and key.
  std::optional<EmailEntity> entity = std::nullopt;
};

// A recipient that can open its box.
TestRecipient OpenableBy(const EmailEntity& entity);

// The entity id of a test entity: its address as id bytes.
email_crypto::EntityID TestEntityId(const std::string& address, EntityType type);

// An entity with no keys, as a sender's or recipient's resolution lists it.
EmailEntity TestEntity(const std::string& address, EntityType type = EntityType::E2E_USER);

// Signed by the current device key of the simulated alice@example.com
// (seqno 7, ADN example.com), or of the user SignedBy names, unless made
// unsigned; from the signer, to bob and carol, version 22.
class TestManifestBuilder {
 public:
  TestManifestBuilder();

  TestManifestBuilder& Version(uint64_t version);
  // Signed by `signer`'s current device key and sent from its address, as
  // that user's own device would sign it, in place of the simulated signer.
  TestManifestBuilder& SignedBy(EmailEntityWithSecrets signer);
  // Written as field 17 when it differs from the signer's address.
  TestManifestBuilder& Sender(const std::string& address);
  TestManifestBuilder& Recipients(std::vector<TestRecipient> recipients);
  TestManifestBuilder& Unsigned();
  TestManifestBuilder& BccHeader(std::string header);
  TestManifestBuilder& PasswordExpiration(uint64_t seconds);
  TestManifestBuilder& WithSecrets();
  // What the encrypted manifest lists; none by default.
  TestManifestBuilder& Entries(std::vector<ManifestEntry> entries);
  // The writer's all-end-to-end flag; absent leaves the manifest without it.
  TestManifestBuilder& EndToEndFlag(std::optional<bool> flag);
  // Appended to the manifest's bytes before they are encrypted.
  TestManifestBuilder& TrailingManifestBytes(std::string bytes);
  // The manifest's key; a new random one by default.
  TestManifestBuilder& ManifestKey(const cake_aes::Key& key);
  // Appended to each serialised key box before it is sealed.
  TestManifestBuilder& TrailingKeyBoxBytes(std::string bytes);
  // Sent in place of the encrypted manifest.
  TestManifestBuilder& ManifestCiphertext(std::string ciphertext);
  // Whether the key boxes carry the signer's signature; by default exactly
  // when the manifest is signed.
  TestManifestBuilder& KeyBoxSignature(bool present);
  // A forger's manifest: the key boxes are signed by `key`, which the
  // transport also carries as its public signing key, while the associated
  // data still names the signer's own key.
  TestManifestBuilder& ForgedBoxSignature(const SigningKeyPair& key);

  email_crypto::ManifestCiphertextTransport Build() const;

  // The simulated signer as a reader that trusts it knows it.
  EmailEntity Signer() const { return users_.Public(kSignerAddress); }
  const DeviceSigningKeyPair& SignerKey() const { return signer_.get_current_signing_keypair(); }
  const testing::SimulatedEmailUsers& Users() const { return users_; }
  NormalizedJxmailAddress SenderAddress() const { return NormalizedJxmailAddress(sender_); }
  const std::string& Header() const { return bcc_header_; }

 private:
  static constexpr const char* kSignerAddress = "alice@example.com";

  testing::SimulatedEmailUsers users_;
  EmailEntityWithSecrets signer_;
  uint64_t version_ = 22;
  std::string sender_;
  std::vector<TestRecipient> recipients_;
  bool signed_ = true;
  std::string bcc_header_ = "dave@example.com, erin@example.com";
  uint64_t password_expiration_seconds_ = 0;
  bool with_secrets_ = false;
  std::vector<ManifestEntry> entries_;
  std::optional<bool> end_to_end_flag_ = true;
  std::string trailing_manifest_bytes_;
  std::optional<cake_aes::Key> manifest_key_;
  std::string trailing_key_box_bytes_;
  std::optional<std::string> manifest_ciphertext_;
  std::optional<bool> key_box_signature_;
  std::optional<SigningKeyPair> box_forger_;
};

}  // namespace jexobase::jxmail::manifest_test
