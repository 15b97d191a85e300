#include "keymaterial/email/email_entity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/enum_names.h"
#include "core/proto_serialize.h"
#include "core/protobuf_parse_exception.h"
#include "keymaterial/email/email_names.h"
#include "keymaterial/email/email_seed.h"
#include "keymaterial/email/entity_id.h"
#include "keymaterial/entity_test_values.h"
#include "support/internal_error_matchers.h"
#include "zududur/cpp/key_access_error.h"

namespace jexobase::jxmail {
namespace {

using entity_test::Address;
using entity_test::Seed;
using entity_test::SigningKey;
using testing_util::ThrowsInternalError;

EmailX25519PublicKey PerUserKey(uint32_t generation) {
  return EmailX25519PublicKey(
      EmailSeed(Seed(), generation, KeyType::PER_USER_EMAIL_SEED).X25519().PublicKey(), generation,
      KeyType::PER_USER_EMAIL_SEED);
}

struct NamedRow {
  std::string name;
  std::function<EmailEntity(const NormalizedJxmailAddress&, const SecretKeySeedBase&)> make;
  EntityType type;
  // The key kind of the encryption key; none for the key-less placeholders.
  std::optional<KeyType> key_type;
  std::optional<uint64_t> seqno;
};

std::vector<NamedRow> NamedRows() {
  auto seedless = [](EmailEntity (*make)(const NormalizedJxmailAddress&)) {
    return [make](const NormalizedJxmailAddress& a, const SecretKeySeedBase&) { return make(a); };
  };
  return {
      {"ExternalPlaintext", &EmailEntity::ExternalPlaintextEntity, EntityType::EXTERNAL,
       KeyType::EXTERNAL_PLAINTEXT, std::nullopt},
      {"PlaintextGroup", &EmailEntity::PlaintextGroupEntity, EntityType::PLAINTEXT_GROUP,
       KeyType::EXTERNAL_PLAINTEXT, std::nullopt},
      {"Preprovision", &EmailEntity::PreprovisionEntity, EntityType::PREPROVISION_USER,
       KeyType::EXTERNAL_PLAINTEXT, 0},
      {"Password", &EmailEntity::PasswordEntity, EntityType::EXTERNAL,
       KeyType::EXTERNAL_PASSWORD_ENCRYPTED, std::nullopt},
      {"Draft", seedless(&EmailEntity::DraftEntity), EntityType::UNKNOWN, std::nullopt,
       std::nullopt},
      {"Virtual", seedless(&EmailEntity::VirtualEntity), EntityType::VIRTUAL_USER, std::nullopt,
       std::nullopt},
  };
}

TEST(EmailEntityTest, NamedConstructorsNameTheEntityByItsAddress) {
  const NormalizedJxmailAddress address = Address("Bob+News@Example.COM");
  const SecretKeySeedBase seed = Seed();
  for (const NamedRow& row : NamedRows()) {
    SCOPED_TRACE(row.name);
    const EmailEntity entity = row.make(address, seed);
    EXPECT_EQ(entity.get_email_address(), address);
    const email_crypto::EntityID id = entity.get_entity_id();
    EXPECT_EQ(id.id(), "bob@example.com");
    // The type is always written, a draft's 0 included; no cloud.
    ASSERT_TRUE(id.has_entity_type());
    EXPECT_EQ(id.entity_type(), static_cast<uint32_t>(row.type));
    EXPECT_FALSE(id.has_cloud_id());
    EXPECT_EQ(entity.get_entity_type(), row.type);
    EXPECT_EQ(entity.has_seqno(), row.seqno.has_value());
    if (row.seqno) {
      EXPECT_EQ(entity.get_seqno(), *row.seqno);
    }
    EXPECT_EQ(entity.get_adn(), "");
    EXPECT_EQ(entity.get_fingerprint(), "");
    EXPECT_TRUE(entity.get_all_signing_keys().empty());
    ASSERT_EQ(entity.has_encryption_key(), row.key_type.has_value());
    if (!row.key_type) continue;
    const EmailX25519PublicKey& key = entity.get_latest_encryption_key();
    EXPECT_EQ(key.get_generation(), 1u);
    EXPECT_EQ(key.get_key_type(), *row.key_type);
    // One-message seeds derive under the per-user label.
    EXPECT_EQ(key.get_public_key(),
              seed.DeriveEncryptionKeyPair(entity_test::kPerUserX25519, entity_test::kZeroSalt)
                  .PublicKey());
  }
}

TEST(EmailEntityTest, EntityIdMakersHashNothing) {
  const NormalizedJxmailAddress address = Address("Carol@Example.com");
  const std::vector<std::pair<email_crypto::EntityID, uint32_t>> made = {
      {make_external_entity_id(address), 3},
      {make_plaintext_group_entity_id(address), 6},
      {make_preprovision_entity_id(address), 8},
  };
  for (const auto& [id, type] : made) {
    EXPECT_EQ(id.id(), "carol@example.com");
    EXPECT_EQ(id.entity_type(), type);
    EXPECT_FALSE(id.has_cloud_id());
  }
}

TEST(EmailEntityTest, PlaintextAndPasswordEntitiesShareAnIdButNotAKey) {
  const EmailEntity plaintext = EmailEntity::ExternalPlaintextEntity(Address(), Seed());
  const EmailEntity password = EmailEntity::PasswordEntity(Address(), Seed());
  EXPECT_TRUE(plaintext == password);
  EXPECT_FALSE(plaintext != password);
  // Same seed, same key bytes; the kinds in the key ids differ.
  EXPECT_NE(plaintext.get_latest_encryption_key().to_proto().kid().key_type(),
            password.get_latest_encryption_key().to_proto().kid().key_type());
}

TEST(EmailEntityTest, IdentityComparesAddressAndCanonicalIdHash) {
  const EmailEntity alice = EmailEntity::VirtualEntity(Address("alice@example.com"));
  email_crypto::EntityID other_cloud = alice.get_entity_id();
  other_cloud.mutable_cloud_id()->set_id(2);
  EXPECT_TRUE(alice.equals(Address("alice@example.com"), alice.get_entity_id()));
  EXPECT_FALSE(alice.equals(Address("alice@example.com"), other_cloud));
  EXPECT_FALSE(alice.equals(Address("bob@example.com"), alice.get_entity_id()));
  // A zero type leaves the canonical form: written or not, the ids agree.
  email_crypto::EntityID untyped;
  untyped.set_id("alice@example.com");
  EXPECT_TRUE(EmailEntity::DraftEntity(Address()).equals(Address(), untyped));
  // Order is by address alone.
  const EmailEntity bob = EmailEntity::DraftEntity(Address("bob@example.com"));
  EXPECT_TRUE(alice < bob);
  EXPECT_FALSE(bob < alice);
  EXPECT_NE(alice, bob);
}

TEST(EmailEntityTest, EntityIdTextIsTheHexOfTheSerialisedId) {
  email_crypto::EntityID id;
  id.set_id(std::string("\x01\x02\xff", 3));
  id.mutable_cloud_id()->set_id(2);
  id.set_entity_type(1);
  const EmailX25519PublicKey key = PerUserKey(3);
  const EmailEntity entity(Address(), EncodeForExternal(id), key, 7, "adn", {});
  EXPECT_EQ(entity.get_entity_id().SerializeAsString(), id.SerializeAsString());
  EXPECT_EQ(entity.get_seqno(), 7u);
  EXPECT_EQ(entity.get_latest_encryption_key().get_generation(), 3u);
  EXPECT_TRUE(entity.get_all_signing_keys().empty());

  // 0xff is no field tag.
  EXPECT_THAT([&] { EmailEntity(Address(), std::string("ff"), key, 7, "", {}); },
              ThrowsInternalError<ProtobufParseException>(
                  6001, 2, "parsing message error: email_crypto.EntityID"));
  EXPECT_THROW(EmailEntity(Address(), std::string("f"), key, 7, "", {}), std::runtime_error);
}

TEST(EmailEntityTest, MissingKeyOrSeqnoIsRefused) {
  const EmailEntity draft = EmailEntity::DraftEntity(Address());
  const auto no_key = ThrowsInternalError<ClientException>(
      1, 76, "get_latest_encryption_key: encryption key not set");
  EXPECT_THAT([&] { draft.get_latest_encryption_key(); }, no_key);
  EXPECT_THAT([&] { draft.printf(); }, no_key);
  EXPECT_THAT([&] { draft.printf_short(); }, no_key);
  EXPECT_THAT([&] { EmailEntity::VirtualEntity(Address()).printf(); }, no_key);
  EXPECT_THAT([&] { draft.get_seqno(); },
              ThrowsInternalError<ClientException>(1, 76, "get_seqno: seqno not set"));
}

TEST(EmailEntityTest, PrintedForms) {
  email_crypto::EntityID id;
  id.set_id(std::string("\xab\xcd\xef\x01", 4));
  id.mutable_cloud_id()->set_id(2);
  id.set_entity_type(1);
  const EmailX25519PublicKey key = PerUserKey(3);
  const EmailEntity user(Address(), id, key, 9, "adn", {});
  EXPECT_EQ(user.printf(),
            "EmailEntity[alice@example.com, id=\xab\xcd\xef\x01, cloud=2, "
            "type=E2E_USER, gen=3]");
  EXPECT_EQ(user.printf_short(), "<abcde|3>");

  // Short ids print whole; a type outside the table prints its number.
  id.set_id("\x0a");
  id.clear_cloud_id();
  id.set_entity_type(12);
  const EmailEntity odd(Address(), id, key, std::nullopt, "", {});
  EXPECT_EQ(odd.get_entity_type(), EntityType::UNKNOWN);
  EXPECT_EQ(odd.printf(), "EmailEntity[alice@example.com, id=\x0a, cloud=0, type=UNKNOWN, gen=3]");
  EXPECT_EQ(odd.printf_short(), "<0a|3>");

  const EmailEntity external = EmailEntity::ExternalPlaintextEntity(Address(), Seed());
  EXPECT_EQ(external.printf(),
            "EmailEntity[alice@example.com, id=alice@example.com, cloud=0, type=EXTERNAL, gen=1]");
  EXPECT_EQ(external.printf_short(), "<616c6|1>");
}

TEST(EmailEntityTest, EntityTypeNumbersAboveTheTableAreUnknown) {
  EXPECT_EQ(parse_entity_type(8), EntityType::PREPROVISION_USER);
  EXPECT_EQ(parse_entity_type(9), EntityType::UNKNOWN);
  EXPECT_EQ(parse_entity_type(0xffffffffu), EntityType::UNKNOWN);
  EXPECT_EQ(to_string(EntityType::SERVER_DH), "SERVER_DH");
  EXPECT_EQ(to_string(static_cast<EntityType>(9)), "<unknown entity type: 9>");
}

email_crypto::SigningKID Kid(const std::string& device, uint32_t generation,
                             uint32_t key_type = static_cast<uint32_t>(KeyType::DEVICE)) {
  email_crypto::SigningKID kid;
  kid.mutable_kid()->set_key_type(key_type);
  kid.mutable_kid()->set_generation(generation);
  kid.set_device_id(device);
  return kid;
}

EmailEntity WithSigningKeys(std::vector<DeviceSigningPublicKey> keys) {
  return EmailEntity(Address(), make_external_entity_id(Address()), std::nullopt, keys,
                     std::nullopt, "", {});
}

TEST(EmailEntityTest, SignerRequirementTable) {
  struct Row {
    KeyValidity validity;
    SignerRequirement requirement;
    bool passes;
  };
  const std::vector<Row> rows = {
      {KeyValidity::CURRENT, SignerRequirement::CURRENT_ONLY, true},
      {KeyValidity::CURRENT, SignerRequirement::CURRENT_OR_PREVIOUS, true},
      {KeyValidity::CURRENT, SignerRequirement::ANY, true},
      {KeyValidity::PREVIOUS, SignerRequirement::CURRENT_ONLY, false},
      {KeyValidity::PREVIOUS, SignerRequirement::CURRENT_OR_PREVIOUS, true},
      {KeyValidity::PREVIOUS, SignerRequirement::ANY, true},
      {KeyValidity::INVALID, SignerRequirement::CURRENT_ONLY, false},
      {KeyValidity::INVALID, SignerRequirement::CURRENT_OR_PREVIOUS, false},
      {KeyValidity::INVALID, SignerRequirement::ANY, true},
  };
  for (const Row& row : rows) {
    const DeviceSigningPublicKey key = SigningKey("dev1", 4, row.validity);
    const std::string trace = std::to_string(static_cast<int>(row.validity)) + " for " +
                              std::to_string(static_cast<int>(row.requirement));
    SCOPED_TRACE(trace);
    const EmailEntity entity = WithSigningKeys({key});
    if (row.passes) {
      EXPECT_NO_THROW(check_satisfies_requirement(key, row.requirement));
      EXPECT_EQ(entity.get_signing_key_by_kid(Kid("dev1", 4), row.requirement).get_public_key(),
                key.get_public_key());
      continue;
    }
    const auto refused = ThrowsInternalError<ClientException>(
        1, 76,
        "check_satisfies_requirement: signing key for device_id=dev1, gen=4 not valid for "
        "signer requirement: " +
            trace);
    EXPECT_THAT([&] { check_satisfies_requirement(key, row.requirement); }, refused);
    EXPECT_THAT([&] { entity.get_signing_key_by_kid(Kid("dev1", 4), row.requirement); }, refused);
  }
  EXPECT_THAT(
      [] {
        check_satisfies_requirement(SigningKey("dev1", 4, KeyValidity::CURRENT),
                                    static_cast<SignerRequirement>(3));
      },
      ThrowsInternalError<ClientException>(
          1, 76, "validity_satisfies_requirement: unknown signer requirement"));
}

TEST(EmailEntityTest, SigningKeyLookupStopsAtTheFirstMatch) {
  const DeviceSigningPublicKey revoked = SigningKey("dev1", 2, KeyValidity::INVALID);
  const DeviceSigningPublicKey current = SigningKey("dev1", 2, KeyValidity::CURRENT);
  const DeviceSigningPublicKey other = SigningKey("dev2", 2, KeyValidity::CURRENT);
  const EmailEntity entity = WithSigningKeys({other, revoked, current});

  EXPECT_EQ(entity.get_signing_key_by_kid(Kid("dev1", 2), SignerRequirement::ANY).get_public_key(),
            revoked.get_public_key());
  // The valid key with the same id later in the list is never tried.
  EXPECT_THAT(
      [&] {
        entity.get_signing_key_by_kid(Kid("dev1", 2), SignerRequirement::CURRENT_OR_PREVIOUS);
      },
      ThrowsInternalError<ClientException>(1, 76, testing::HasSubstr("device_id=dev1, gen=2")));

  const auto not_found = [](const std::string& device, uint32_t gen) {
    return ThrowsInternalError<KeyAccessError>(1, 25,
                                               "signing key not found for device_id=" + device +
                                                   ", gen=" + std::to_string(gen) +
                                                   " in entity alice@example.com");
  };
  EXPECT_THAT([&] { entity.get_signing_key_by_kid(Kid("dev1", 3), SignerRequirement::ANY); },
              not_found("dev1", 3));
  EXPECT_THAT([&] { entity.get_signing_key_by_kid(Kid("dev3", 2), SignerRequirement::ANY); },
              not_found("dev3", 2));
  // Same device and generation, but a seed kind instead of DEVICE.
  EXPECT_THAT([&] { entity.get_signing_key_by_kid(Kid("dev1", 2, 2), SignerRequirement::ANY); },
              not_found("dev1", 2));

  const std::vector<DeviceSigningPublicKey> all = entity.get_all_signing_keys();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].get_jb_device_id(), "dev2");
  EXPECT_EQ(all[2].get_validity(), KeyValidity::CURRENT);
}

TEST(EmailEntityTest, FingerprintAndTailsComeFromTheChainTails) {
  SigchainTails tails;
  tails[ChainType::USER].set_hash(std::string(32, '\x11'));
  tails[ChainType::ACCOUNT].set_hash(std::string(32, '\x33'));
  const FPUserSigchainTails fp{SigchainTails(tails)};
  const EmailEntity entity(Address(), make_external_entity_id(Address()), std::nullopt,
                           std::nullopt, "adn", fp);
  EXPECT_EQ(entity.get_fingerprint(), fp.GetFingerprint());
  EXPECT_FALSE(entity.get_fingerprint().empty());
  EXPECT_EQ(entity.get_sigchain_tail(ChainType::ACCOUNT).hash(), std::string(32, '\x33'));
  EXPECT_EQ(entity.get_fp_tails().GetFingerprint(), fp.GetFingerprint());
}

}  // namespace
}  // namespace jexobase::jxmail
