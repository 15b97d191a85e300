#pragma once

// Manifests made by hand for the validation tests, of any version 20 to 23,
// signed or not: version 20 carries the HMAC recipient commitment and 21 the
// signed one, which the creation code never writes.

#include <cstdint>
#include <string>
#include <vector>

#include "email/email_entity.h"
#include "email/email_entity_with_secrets.h"
#include "email/entity_type.h"
#include "email/normalized_jxmail_address.h"
#include "email_crypto/manifest.pb.h"
#include "support/simulated_email_users.h"
#include "zududur/cpp/signing_key_pair.h"

namespace jexobase::jxmail::manifest_test {

struct TestRecipient {
  std::string address;
  EntityType type = EntityType::E2E_USER;
  // A recipient without a key gets a box with only its id and address.
  bool keyed = true;
};

// The entity id of a test entity: its address as id bytes.
email_crypto::EntityID TestEntityId(const std::string& address, EntityType type);

// An entity with no keys, as a sender's or recipient's resolution lists it.
EmailEntity TestEntity(const std::string& address, EntityType type = EntityType::E2E_USER);

// Signed by the current device key of the simulated alice@example.com
// (seqno 7, ADN example.com) unless made unsigned; from the signer, to bob
// and carol, version 22.
class TestManifestBuilder {
 public:
  TestManifestBuilder();

  TestManifestBuilder& Version(uint64_t version);
  // Written as field 17 when it differs from the signer's address.
  TestManifestBuilder& Sender(const std::string& address);
  TestManifestBuilder& Recipients(std::vector<TestRecipient> recipients);
  TestManifestBuilder& Unsigned();
  TestManifestBuilder& BccHeader(std::string header);
  TestManifestBuilder& PasswordExpiration(uint64_t seconds);
  TestManifestBuilder& WithSecrets();

  email_crypto::ManifestCiphertextTransport Build() const;

  // The signer as a reader that trusts it knows it.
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
};

}  // namespace jexobase::jxmail::manifest_test
