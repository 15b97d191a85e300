#include "keymaterial/email/email_entity_with_secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/hex.h"
#include "core/protobuf_parse_exception.h"
#include "keymaterial/email/entity_id.h"
#include "keymaterial/email/service_entity_addresses.h"
#include "keymaterial/entity_test_values.h"
#include "support/internal_error_matchers.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/ed25519.h"
#include "zududur/cpp/key_access_error.h"

namespace jexobase::jxmail {
namespace {

using entity_test::Address;
using entity_test::Seed;
using entity_test::SigningKey;
using testing_util::ThrowsInternalError;

std::vector<EmailSeed> Seeds(std::vector<EmailSeed> seeds) { return seeds; }

EmailEntityWithSecrets WithSeeds(std::vector<EmailSeed> seeds) {
  return EmailEntityWithSecrets(Address(), make_external_entity_id(Address()), std::move(seeds),
                                std::nullopt, {}, 5, "", {});
}

email_crypto::EmailKID SeedKid(KeyType type, uint32_t generation) {
  email_crypto::EmailKID kid;
  kid.set_key_type(static_cast<uint32_t>(type));
  kid.set_generation(generation);
  return kid;
}

KeyAccessError Lacking() { return KeyAccessError(50003, "generation 1 not shared with us"); }

TEST(EmailEntityWithSecretsTest, NamedConstructorsHoldTheirOneSeed) {
  using Make = std::function<EmailEntityWithSecrets(const NormalizedJxmailAddress&,
                                                    const SecretKeySeedBase&)>;
  using Public =
      std::function<EmailEntity(const NormalizedJxmailAddress&, const SecretKeySeedBase&)>;
  struct Row {
    std::string name;
    Make make;
    Public public_counterpart;
    EntityType type;
    KeyType key_type;
  };
  const std::vector<Row> rows = {
      {"ExternalPlaintext", &EmailEntityWithSecrets::ExternalPlaintextEntity,
       &EmailEntity::ExternalPlaintextEntity, EntityType::EXTERNAL, KeyType::EXTERNAL_PLAINTEXT},
      {"PlaintextGroup", &EmailEntityWithSecrets::PlaintextGroupEntity,
       &EmailEntity::PlaintextGroupEntity, EntityType::PLAINTEXT_GROUP,
       KeyType::EXTERNAL_PLAINTEXT},
      {"Preprovision", &EmailEntityWithSecrets::PreprovisionEntity,
       &EmailEntity::PreprovisionEntity, EntityType::PREPROVISION_USER,
       KeyType::EXTERNAL_PLAINTEXT},
      {"Password", &EmailEntityWithSecrets::PasswordEntity, &EmailEntity::PasswordEntity,
       EntityType::EXTERNAL, KeyType::EXTERNAL_PASSWORD_ENCRYPTED},
  };
  const NormalizedJxmailAddress address = Address("dave@example.com");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const EmailEntityWithSecrets entity = row.make(address, Seed());
    const EmailEntity counterpart = row.public_counterpart(address, Seed());
    EXPECT_TRUE(entity == counterpart);
    EXPECT_EQ(entity.get_entity_type(), row.type);
    EXPECT_EQ(entity.get_seqno(), 0u);
    EXPECT_EQ(entity.get_adn(), "");
    ASSERT_EQ(entity.get_seeds().size(), 1u);
    const EmailSeed& seed = entity.get_latest_seed();
    EXPECT_EQ(seed.get_key_generation(), 1u);
    EXPECT_EQ(seed.get_key_type(), row.key_type);
    EXPECT_EQ(seed.get_seed_or_throw().Seed(), Seed().Seed());
    EXPECT_EQ(entity.get_latest_encryption_key().get_public_key(),
              counterpart.get_latest_encryption_key().get_public_key());
    EXPECT_EQ(entity.get_latest_encryption_key().get_key_type(), row.key_type);
    EXPECT_TRUE(entity.get_all_signing_keys().empty());
    EXPECT_THAT([&] { entity.get_current_signing_keypair(); },
                ThrowsInternalError<ClientException>(
                    1, 76, "get_current_signing_keypair: current signing key not found"));
  }
}

TEST(EmailEntityWithSecretsTest, EncryptionKeyIsThatOfTheLastSeed) {
  const EmailEntityWithSecrets entity =
      WithSeeds(Seeds({EmailSeed(Lacking(), 1, KeyType::PER_USER_EMAIL_SEED),
                       EmailSeed(Seed(2), 2, KeyType::PER_USER_EMAIL_SEED)}));
  const EmailX25519PublicKey& key = entity.get_latest_encryption_key();
  EXPECT_EQ(key.get_generation(), 2u);
  EXPECT_EQ(key.get_key_type(), KeyType::PER_USER_EMAIL_SEED);
  EXPECT_EQ(key.get_public_key(),
            EmailSeed(Seed(2), 2, KeyType::PER_USER_EMAIL_SEED).X25519().PublicKey());
  EXPECT_EQ(entity.get_latest_seed().get_key_generation(), 2u);
  EXPECT_EQ(entity.get_seqno(), 5u);

  EXPECT_THAT(
      [] { WithSeeds({}); },
      ThrowsInternalError<ClientException>(
          1, 76, "latest_seed_to_pk: Cannot construct EmailEntityWithSecrets without any seeds"));
  // A latest generation this device lacks leaves no entity to build.
  EXPECT_THAT(
      [] {
        WithSeeds(Seeds({EmailSeed(Seed(), 1, KeyType::PER_USER_EMAIL_SEED),
                         EmailSeed(Lacking(), 2, KeyType::PER_USER_EMAIL_SEED)}));
      },
      ThrowsInternalError<KeyAccessError>(50003, 25, "generation 1 not shared with us"));
}

TEST(EmailEntityWithSecretsTest, SeedByKid) {
  const EmailEntityWithSecrets entity =
      WithSeeds(Seeds({EmailSeed(Lacking(), 1, KeyType::PER_USER_EMAIL_SEED),
                       EmailSeed(Seed(2), 2, KeyType::PER_USER_EMAIL_SEED)}));
  EXPECT_EQ(
      entity.get_seed_by_kid(SeedKid(KeyType::PER_USER_EMAIL_SEED, 2)).get_seed_or_throw().Seed(),
      Seed(2).Seed());
  // The matching seed is not held: its own error.
  EXPECT_THAT([&] { entity.get_seed_by_kid(SeedKid(KeyType::PER_USER_EMAIL_SEED, 1)); },
              ThrowsInternalError<KeyAccessError>(50003, 25, "generation 1 not shared with us"));
  // A generation not received yet.
  EXPECT_THAT(
      [&] { entity.get_seed_by_kid(SeedKid(KeyType::PER_USER_EMAIL_SEED, 5)); },
      ThrowsInternalError<KeyAccessError>(
          50000, 25, "requested seed's generation gen=5, is greater than the max_generation=2"));
  // A held generation of another kind, and a kid with spare bytes.
  EXPECT_THAT([&] { entity.get_seed_by_kid(SeedKid(KeyType::PER_GROUP_EMAIL_SEED, 2)); },
              ThrowsInternalError<ClientException>(
                  1, 76, "get_seed_by_kid: encryption seed not found type=7, gen=2"));
  email_crypto::EmailKID spare = SeedKid(KeyType::PER_USER_EMAIL_SEED, 2);
  spare.set_spare_bytes("x");
  EXPECT_THAT([&] { entity.get_seed_by_kid(spare); },
              ThrowsInternalError<ClientException>(
                  1, 76, "get_seed_by_kid: encryption seed not found type=2, gen=2"));
}

email_crypto::SigningKID Kid(const std::string& device, uint32_t generation) {
  email_crypto::SigningKID kid;
  kid.mutable_kid()->set_key_type(static_cast<uint32_t>(KeyType::DEVICE));
  kid.mutable_kid()->set_generation(generation);
  kid.set_device_id(device);
  return kid;
}

TEST(EmailEntityWithSecretsTest, SigningKeysPutThisDeviceFirstForLookupAndLastInTheList) {
  const SigningKeyPair own = SigningKeyPair::KeyGen();
  std::optional<DeviceSigningKeyPair> pair;
  pair.emplace(JBDeviceID("self"), 3, SigningKeyPair(own), KeyValidity::CURRENT);
  // Another device's key under the same id: the own key wins the lookup.
  const DeviceSigningPublicKey impostor = SigningKey("self", 3, KeyValidity::CURRENT);
  const DeviceSigningPublicKey old = SigningKey("peer", 1, KeyValidity::INVALID);
  const EmailEntityWithSecrets entity(Address(), make_external_entity_id(Address()),
                                      Seeds({EmailSeed(Seed(), 1, KeyType::PER_USER_EMAIL_SEED)}),
                                      std::move(pair), {impostor, old}, 8, "adn", {});

  EXPECT_EQ(entity.get_signing_key_by_kid(Kid("self", 3), SignerRequirement::CURRENT_ONLY)
                .get_public_key(),
            own.PublicKey());
  EXPECT_EQ(entity.get_signing_key_by_kid(Kid("peer", 1), SignerRequirement::ANY).get_public_key(),
            old.get_public_key());
  EXPECT_THAT(
      [&] { entity.get_signing_key_by_kid(Kid("peer", 1), SignerRequirement::CURRENT_ONLY); },
      ThrowsInternalError<ClientException>(
          1, 76,
          "check_satisfies_requirement: signing key for device_id=peer, gen=1 not valid for "
          "signer requirement: 0 for 0"));
  // No entity suffix here.
  EXPECT_THAT([&] { entity.get_signing_key_by_kid(Kid("peer", 2), SignerRequirement::ANY); },
              ThrowsInternalError<KeyAccessError>(
                  1, 25, "signing key not found for device_id=peer, gen=2"));

  const std::vector<DeviceSigningPublicKey> all = entity.get_all_signing_keys();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].get_public_key(), impostor.get_public_key());
  EXPECT_EQ(all[1].get_public_key(), old.get_public_key());
  EXPECT_EQ(all[2].get_public_key(), own.PublicKey());
  EXPECT_EQ(entity.get_current_signing_keypair().get_keypair().PublicKey(), own.PublicKey());
}

TEST(EmailEntityWithSecretsTest, EntityIdText) {
  email_crypto::EntityID id = make_external_entity_id(Address());
  id.mutable_cloud_id()->set_id(2);
  const EmailEntityWithSecrets entity(Address(), hexEncodeUnchecked(id.SerializeAsString()),
                                      Seeds({EmailSeed(Seed(), 1, KeyType::PER_USER_EMAIL_SEED)}),
                                      std::nullopt, {}, 1, "", {});
  EXPECT_TRUE(entity.equals(Address(), id));
  EXPECT_THAT(
      [] {
        EmailEntityWithSecrets(Address(), std::string("ff"),
                               Seeds({EmailSeed(Seed(), 1, KeyType::PER_USER_EMAIL_SEED)}),
                               std::nullopt, {}, 1, "", {});
      },
      ThrowsInternalError<ProtobufParseException>(6001, 2,
                                                  "parsing message error: email_crypto.EntityID"));
}

TEST(EmailEntityWithSecretsTest, ServiceAddressesAreNormalisedAndShareTheirDomains) {
  for (const std::string address : {CSMSEntityID, CSMSEntityIDLegacy, ServerDHEntityID}) {
    EXPECT_EQ(NormalizedJxmailAddress(address).ToString(), address);
  }
  const auto domain = [](const std::string& a) { return a.substr(a.find('@')); };
  const auto mailbox = [](const std::string& a) { return a.substr(0, a.find('@')); };
  EXPECT_EQ(domain(CSMSEntityID), domain(ServerDHEntityID));
  EXPECT_NE(domain(CSMSEntityID), domain(CSMSEntityIDLegacy));
  EXPECT_EQ(mailbox(CSMSEntityID), mailbox(CSMSEntityIDLegacy));
}

TEST(EmailEntityWithSecretsTest, CSMSEntityIsKeyedAndSignedByItsSeed) {
  const std::string seed_hex = hexEncodeUnchecked(Seed(7).Seed());
  const auto signing = jexobox::signing::generate_keypair_from_seed(Seed(7).Seed());
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy);
    const std::string address = legacy ? CSMSEntityIDLegacy : CSMSEntityID;
    const EmailEntityWithSecrets csms = EmailEntityWithSecrets::CSMSEntity(seed_hex, 4, legacy);
    EXPECT_EQ(csms.get_email_address().ToString(), address);
    EXPECT_EQ(csms.get_entity_id().id(), address);
    EXPECT_EQ(csms.get_entity_type(), EntityType::CSMS);
    EXPECT_EQ(csms.get_seqno(), 0u);
    const EmailSeed& seed = csms.get_latest_seed();
    EXPECT_EQ(seed.get_key_type(), KeyType::CSMS);
    EXPECT_EQ(seed.get_key_generation(), 4u);
    EXPECT_EQ(csms.get_latest_encryption_key().get_public_key(),
              Seed(7)
                  .DeriveEncryptionKeyPair(entity_test::kPerUserX25519, entity_test::kZeroSalt)
                  .PublicKey());
    const DeviceSigningPublicKey key = csms.get_current_signing_keypair().to_public_key();
    EXPECT_EQ(key.get_jb_device_id(), address);
    EXPECT_EQ(key.get_device_generation(), 4u);
    EXPECT_EQ(key.get_validity(), KeyValidity::CURRENT);
    EXPECT_EQ(key.get_public_key(), SigningKeyPair(signing).PublicKey());
    EXPECT_EQ(csms.get_all_signing_keys().size(), 1u);
  }
}

TEST(EmailEntityWithSecretsTest, CSMSSeedMustBeThirtyTwoBytes) {
  const std::string short_hex = hexEncodeUnchecked(Seed().Seed()).substr(0, 62);
  EXPECT_THAT([&] { EmailEntityWithSecrets::CSMSEntity(short_hex, 1, false); },
              testing::ThrowsMessage<jexobox::CryptoException>(
                  "from_string: SecretKey k size is 31, should be equal to 32"));
  EXPECT_THAT([&] { EmailEntityWithSecrets::CSMSEntity(short_hex + "000", 1, false); },
              testing::Throws<std::runtime_error>());
}

TEST(EmailEntityWithSecretsTest, ServerDHEntity) {
  const EmailEntityWithSecrets dh = EmailEntityWithSecrets::EntityFromServerDHSeed(Seed(9));
  EXPECT_EQ(dh.get_email_address().ToString(), ServerDHEntityID);
  EXPECT_EQ(dh.get_entity_id().id(), ServerDHEntityID);
  EXPECT_EQ(dh.get_entity_type(), EntityType::SERVER_DH);
  EXPECT_EQ(dh.get_seqno(), 0u);
  EXPECT_EQ(dh.get_latest_seed().get_key_type(), KeyType::DH_SEED);
  EXPECT_EQ(dh.get_latest_seed().get_key_generation(), 0u);
  EXPECT_EQ(dh.get_latest_encryption_key().get_public_key(),
            Seed(9)
                .DeriveEncryptionKeyPair(entity_test::kPerUserX25519, entity_test::kZeroSalt)
                .PublicKey());
  const DeviceSigningPublicKey key = dh.get_current_signing_keypair().to_public_key();
  EXPECT_EQ(key.get_jb_device_id(), ServerDHEntityID);
  EXPECT_EQ(key.get_device_generation(), 0u);
  EXPECT_EQ(
      key.get_public_key(),
      SigningKeyPair(jexobox::signing::generate_keypair_from_seed(Seed(9).Seed())).PublicKey());
}

}  // namespace
}  // namespace jexobase::jxmail
