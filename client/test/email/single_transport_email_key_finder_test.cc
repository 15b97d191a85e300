// The per-message resolver over a fake account key finder: each resolution
// method for internal, pseudo-internal and unknown addresses and for the
// sender, the sharing and reuse of one-message seeds, the secrets that carry
// them, and the errors that pass through.

#include "email/single_transport_email_key_finder.h"
#include "keymaterial/email/email_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/enum_names.h"
#include "core/internal_entity_does_not_exist.h"
#include "keymaterial/email/email_seed.h"
#include "keymaterial/entity_test_values.h"
#include "support/fake_email_key_finder.h"
#include "support/internal_error_matchers.h"
#include "zududur/cpp/key_access_error.h"

namespace jexobase::jxmail {
namespace {

using entity_test::Address;
using entity_test::Seed;
using ::testing::ElementsAre;
using testing::FakeEmailKeyFinder;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing_util::ThrowsInternalError;

using PublicKey = jexobox::encryption::asymmetric::PublicKey;

const NormalizedJxmailAddress kSender = Address("sender@example.com");
const NormalizedJxmailAddress kUser = Address("user@example.com");
const NormalizedJxmailAddress kDelegate = Address("delegate@example.com");
const NormalizedJxmailAddress kOutsider = Address("outsider@elsewhere.org");

// An entity with a chain-backed key of its own, of any type.
EmailEntity ChainEntity(const NormalizedJxmailAddress& address, EntityType type,
                        uint8_t seed_first = 7) {
  email_crypto::EntityID id;
  id.set_id(address.ToString());
  id.set_entity_type(static_cast<uint32_t>(type));
  const EmailSeed seed(Seed(seed_first), 1, KeyType::PER_USER_EMAIL_SEED);
  return EmailEntity(
      address, id, EmailX25519PublicKey(seed.X25519().PublicKey(), 1, KeyType::PER_USER_EMAIL_SEED),
      std::optional<uint64_t>(3), "adn", {});
}

PublicKey KeyOf(const EmailEntity& entity) {
  return entity.get_latest_encryption_key().get_public_key();
}

SecretKeySeedBase SeedFrom(const std::string& bytes) {
  return SecretKeySeedBase(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The one entity of a lookup that must give exactly one.
EmailEntity Single(const std::optional<IEmailKeyFinder::EntityList>& entities) {
  EXPECT_TRUE(entities.has_value());
  EXPECT_THAT(*entities, SizeIs(1));
  return entities->front();
}

class SingleTransportEmailKeyFinderTest : public ::testing::Test {
 protected:
  SingleTransportEmailKeyFinder Finder(KeyResolutionMethod method) {
    return SingleTransportEmailKeyFinder(&account_, method, kSender);
  }
  std::optional<IEmailKeyFinder::EntityList> Lookup(SingleTransportEmailKeyFinder& finder,
                                                    const NormalizedJxmailAddress& address) {
    return finder.GetEntityFromEmail(ctx_, address, KeyFindOptions());
  }
  std::vector<std::string> LookedUp() const {
    std::vector<std::string> addresses;
    for (const auto& call : account_.Log().All()) addresses.push_back(call.ids.at(0));
    return addresses;
  }

  FakeEmailKeyFinder account_;
  std::shared_ptr<Context> ctx_;
};

const std::vector<KeyResolutionMethod> kNonDraftMethods = {
    KeyResolutionMethod::ExternalDisallowed, KeyResolutionMethod::ExternalPlaintext,
    KeyResolutionMethod::ExternalPasswordEncrypted, KeyResolutionMethod::ExternalIgnore};

TEST_F(SingleTransportEmailKeyFinderTest, InternalEntitiesPassThroughUnderEveryMethodButDraft) {
  const IEmailKeyFinder::EntityList group = {ChainEntity(kUser, EntityType::E2E_GROUP),
                                             ChainEntity(kDelegate, EntityType::E2E_USER, 9)};
  account_.SetEntities(kUser, group);
  account_.SetEntities(kDelegate, {ChainEntity(kDelegate, EntityType::VIRTUAL_USER, 9)});
  const KeyFindOptions options = KeyFindOptions().SetForceLatest().SetAccessToken("token");
  for (KeyResolutionMethod method : kNonDraftMethods) {
    SCOPED_TRACE(to_string(method));
    SingleTransportEmailKeyFinder finder = Finder(method);
    const auto entities = finder.GetEntityFromEmail(ctx_, kUser, options);
    ASSERT_TRUE(entities.has_value());
    EXPECT_EQ(*entities, group);
    EXPECT_EQ(Single(Lookup(finder, kDelegate)).get_entity_type(), EntityType::VIRTUAL_USER);
    const auto secrets = finder.GetTransportSecrets();
    EXPECT_FALSE(secrets.has_key());
    EXPECT_THAT(secrets.entries(), IsEmpty());
  }
  // The options reach the account's finder unchanged.
  const auto calls = account_.Log().Calls(FakeEmailKeyFinder::kGetEntity);
  ASSERT_FALSE(calls.empty());
  const auto& passed = calls.front().As<KeyFindOptions>();
  EXPECT_EQ(passed.Freshness(), std::chrono::milliseconds(0));
  EXPECT_EQ(passed.RecipientSigchainAccessToken(), "token");
}

TEST_F(SingleTransportEmailKeyFinderTest, UnknownAddressIsHandledAsTheMethodSays) {
  SingleTransportEmailKeyFinder disallowed = Finder(KeyResolutionMethod::ExternalDisallowed);
  EXPECT_THAT([&] { Lookup(disallowed, kOutsider); },
              ThrowsInternalError<ClientException>(
                  10004, 0,
                  "GetEntityFromEmail: External emails are disallowed; couldn't resolve entity "
                  "for outsider@elsewhere.org"));

  SingleTransportEmailKeyFinder plaintext = Finder(KeyResolutionMethod::ExternalPlaintext);
  const EmailEntity external = Single(Lookup(plaintext, kOutsider));
  const auto plaintext_secrets = plaintext.GetTransportSecrets();
  ASSERT_TRUE(plaintext_secrets.has_key());
  EXPECT_EQ(external.get_entity_type(), EntityType::EXTERNAL);
  EXPECT_EQ(KeyOf(external), KeyOf(EmailEntity::ExternalPlaintextEntity(
                                 kOutsider, SeedFrom(plaintext_secrets.key()))));

  SingleTransportEmailKeyFinder password = Finder(KeyResolutionMethod::ExternalPasswordEncrypted);
  const EmailEntity protected_entity = Single(Lookup(password, kOutsider));
  const auto password_secrets = password.GetTransportSecrets();
  EXPECT_FALSE(password_secrets.has_key());
  ASSERT_THAT(password_secrets.entries(), SizeIs(1));
  EXPECT_EQ(password_secrets.entries(0).email().email(), kOutsider.ToString());
  EXPECT_EQ(KeyOf(protected_entity), KeyOf(EmailEntity::PasswordEntity(
                                         kOutsider, SeedFrom(password_secrets.entries(0).key()))));

  SingleTransportEmailKeyFinder ignore = Finder(KeyResolutionMethod::ExternalIgnore);
  EXPECT_EQ(Lookup(ignore, kOutsider), std::nullopt);
  EXPECT_FALSE(ignore.GetTransportSecrets().has_key());

  SingleTransportEmailKeyFinder unrecognised = Finder(static_cast<KeyResolutionMethod>(9));
  EXPECT_THAT([&] { Lookup(unrecognised, kOutsider); },
              ThrowsInternalError<ClientException>(
                  1, 76, "GetEntityFromEmail: Unrecognized key resolution method"));
}

TEST_F(SingleTransportEmailKeyFinderTest, DraftLooksUpOnlyTheSender) {
  account_.SetEntities(kUser, {ChainEntity(kUser, EntityType::E2E_USER)});
  account_.SetEntities(kSender, {ChainEntity(kSender, EntityType::E2E_USER, 11)});
  SingleTransportEmailKeyFinder finder = Finder(KeyResolutionMethod::Draft);

  for (const auto& address : {kUser, kOutsider}) {
    const EmailEntity draft = Single(Lookup(finder, address));
    EXPECT_EQ(draft, EmailEntity::DraftEntity(address));
    EXPECT_FALSE(draft.has_encryption_key());
  }
  EXPECT_EQ(Single(Lookup(finder, kSender)).get_entity_type(), EntityType::E2E_USER);
  EXPECT_THAT(LookedUp(), ElementsAre(kSender.ToString()));
  EXPECT_FALSE(finder.GetTransportSecrets().has_key());
}

TEST_F(SingleTransportEmailKeyFinderTest, DraftWithAnExternalSenderFails) {
  for (bool known_as_external : {false, true}) {
    SCOPED_TRACE(known_as_external);
    FakeEmailKeyFinder account;
    if (known_as_external)
      account.SetEntities(kSender, {ChainEntity(kSender, EntityType::EXTERNAL)});
    SingleTransportEmailKeyFinder finder(&account, KeyResolutionMethod::Draft, kSender);
    EXPECT_THAT([&] { finder.GetEntityFromEmail(ctx_, kSender, KeyFindOptions()); },
                ThrowsInternalError<ClientException>(
                    1, 76,
                    "GetEntityFromEmail: External email for the sender encountered during draft "
                    "encryption"));
  }
}

TEST_F(SingleTransportEmailKeyFinderTest, EntitiesWithoutKeysOfTheirOwnTakeTheExternalPath) {
  for (EntityType type : {EntityType::EXTERNAL, EntityType::UNKNOWN}) {
    SCOPED_TRACE(to_string(type));
    account_.SetEntities(kOutsider, {ChainEntity(kOutsider, type)});
    SingleTransportEmailKeyFinder ignore = Finder(KeyResolutionMethod::ExternalIgnore);
    EXPECT_EQ(Lookup(ignore, kOutsider), std::nullopt);
    SingleTransportEmailKeyFinder disallowed = Finder(KeyResolutionMethod::ExternalDisallowed);
    EXPECT_THAT([&] { Lookup(disallowed, kOutsider); },
                ::testing::Throws<ClientException>(
                    ::testing::Property(&InternalError::get_error_code, 10004)));
    SingleTransportEmailKeyFinder plaintext = Finder(KeyResolutionMethod::ExternalPlaintext);
    const EmailEntity external = Single(Lookup(plaintext, kOutsider));
    EXPECT_EQ(external.get_entity_type(), EntityType::EXTERNAL);
    // Keyed by the message's seed, not by the key the account's finder held.
    EXPECT_NE(KeyOf(external), KeyOf(ChainEntity(kOutsider, type)));
  }
}

TEST_F(SingleTransportEmailKeyFinderTest, NothingServerReadableIsMadeWhenExternalIsDisallowed) {
  const NormalizedJxmailAddress group = Address("list@example.com");
  const NormalizedJxmailAddress preprovisioned = Address("new@example.com");
  account_.SetEntities(group, {ChainEntity(group, EntityType::PLAINTEXT_GROUP)});
  account_.SetEntities(preprovisioned,
                       {ChainEntity(preprovisioned, EntityType::PREPROVISION_USER, 21)});
  SingleTransportEmailKeyFinder disallowed = Finder(KeyResolutionMethod::ExternalDisallowed);
  for (const auto& address : {group, preprovisioned}) {
    SCOPED_TRACE(address.ToString());
    EXPECT_THAT([&] { Lookup(disallowed, address); },
                ThrowsInternalError<ClientException>(
                    10004, 0,
                    "GetEntityFromEmail: External emails are disallowed; couldn't resolve entity "
                    "for " +
                        address.ToString()));
  }
  EXPECT_FALSE(disallowed.GetTransportSecrets().has_key());
}

TEST_F(SingleTransportEmailKeyFinderTest, PlaintextRecipientsShareOneTransportSeed) {
  const NormalizedJxmailAddress second = Address("second@elsewhere.org");
  const NormalizedJxmailAddress group = Address("list@example.com");
  const NormalizedJxmailAddress preprovisioned = Address("new@example.com");
  account_.SetEntities(group, {ChainEntity(group, EntityType::PLAINTEXT_GROUP)});
  account_.SetEntities(preprovisioned,
                       {ChainEntity(preprovisioned, EntityType::PREPROVISION_USER, 21)});
  SingleTransportEmailKeyFinder finder = Finder(KeyResolutionMethod::ExternalPlaintext);

  const EmailEntity first_external = Single(Lookup(finder, kOutsider));
  const EmailEntity second_external = Single(Lookup(finder, second));
  const EmailEntity group_entity = Single(Lookup(finder, group));
  const EmailEntity preprovisioned_entity = Single(Lookup(finder, preprovisioned));
  EXPECT_EQ(group_entity.get_entity_type(), EntityType::PLAINTEXT_GROUP);
  EXPECT_EQ(preprovisioned_entity.get_entity_type(), EntityType::PREPROVISION_USER);
  EXPECT_EQ(preprovisioned_entity.get_seqno(), 0u);

  const auto secrets = finder.GetTransportSecrets();
  ASSERT_TRUE(secrets.has_key());
  EXPECT_THAT(secrets.entries(), IsEmpty());
  const SecretKeySeedBase seed = SeedFrom(secrets.key());
  EXPECT_EQ(KeyOf(first_external), KeyOf(EmailEntity::ExternalPlaintextEntity(kOutsider, seed)));
  EXPECT_EQ(KeyOf(second_external), KeyOf(first_external));
  EXPECT_EQ(KeyOf(group_entity), KeyOf(first_external));
  EXPECT_EQ(KeyOf(preprovisioned_entity), KeyOf(first_external));
  // Asking again neither changes nor adds a seed.
  EXPECT_EQ(KeyOf(Single(Lookup(finder, kOutsider))), KeyOf(first_external));
  EXPECT_EQ(finder.GetTransportSecrets().SerializeAsString(), secrets.SerializeAsString());
}

TEST_F(SingleTransportEmailKeyFinderTest, PasswordRecipientsGetOneSeedEachReusedOnRepeat) {
  const NormalizedJxmailAddress a = Address("a@elsewhere.org");
  const NormalizedJxmailAddress b = Address("b@elsewhere.org");
  SingleTransportEmailKeyFinder finder = Finder(KeyResolutionMethod::ExternalPasswordEncrypted);

  const EmailEntity first_a = Single(Lookup(finder, a));
  const EmailEntity only_b = Single(Lookup(finder, b));
  const EmailEntity second_a = Single(Lookup(finder, a));
  EXPECT_EQ(KeyOf(first_a), KeyOf(second_a));
  EXPECT_NE(KeyOf(first_a), KeyOf(only_b));

  auto secrets = finder.GetTransportSecrets();
  EXPECT_FALSE(secrets.has_key());
  ASSERT_THAT(secrets.entries(), SizeIs(2));
  for (const auto& entry : secrets.entries()) {
    const NormalizedJxmailAddress address(entry.email().email());
    ASSERT_TRUE(address == a || address == b) << entry.email().email();
    EXPECT_EQ(KeyOf(EmailEntity::PasswordEntity(address, SeedFrom(entry.key()))),
              KeyOf(address == a ? first_a : only_b));
  }

  // A pre-provisioned recipient of the same message adds the transport seed.
  const NormalizedJxmailAddress preprovisioned = Address("new@example.com");
  account_.SetEntities(preprovisioned,
                       {ChainEntity(preprovisioned, EntityType::PREPROVISION_USER)});
  const EmailEntity preprovisioned_entity = Single(Lookup(finder, preprovisioned));
  secrets = finder.GetTransportSecrets();
  ASSERT_TRUE(secrets.has_key());
  EXPECT_THAT(secrets.entries(), SizeIs(2));
  EXPECT_EQ(KeyOf(preprovisioned_entity),
            KeyOf(EmailEntity::PreprovisionEntity(preprovisioned, SeedFrom(secrets.key()))));
}

TEST_F(SingleTransportEmailKeyFinderTest, IgnoreStillResolvesPreprovisionedRecipients) {
  const NormalizedJxmailAddress preprovisioned = Address("new@example.com");
  account_.SetEntities(preprovisioned,
                       {ChainEntity(preprovisioned, EntityType::PREPROVISION_USER)});
  SingleTransportEmailKeyFinder finder = Finder(KeyResolutionMethod::ExternalIgnore);
  EXPECT_EQ(Single(Lookup(finder, preprovisioned)).get_entity_type(),
            EntityType::PREPROVISION_USER);
  EXPECT_TRUE(finder.GetTransportSecrets().has_key());
}

TEST_F(SingleTransportEmailKeyFinderTest, ServiceEntitiesAreRefused) {
  for (EntityType type : {EntityType::CSMS, EntityType::SERVER_DH}) {
    SCOPED_TRACE(to_string(type));
    account_.SetEntities(kUser, {ChainEntity(kUser, type)});
    SingleTransportEmailKeyFinder finder = Finder(KeyResolutionMethod::ExternalPlaintext);
    EXPECT_THAT([&] { Lookup(finder, kUser); },
                ThrowsInternalError<ClientException>(
                    1, 76, "GetEntityFromEmail: unexpected entity type: " + to_string(type)));
    EXPECT_FALSE(finder.GetTransportSecrets().has_key());
  }
}

TEST_F(SingleTransportEmailKeyFinderTest, OtherErrorsPassThroughAndKeepEarlierSeeds) {
  const NormalizedJxmailAddress locked = Address("locked@example.com");
  const NormalizedJxmailAddress broken = Address("broken@example.com");
  const NormalizedJxmailAddress misfiled = Address("misfiled@example.com");
  account_.SetError(locked, std::make_exception_ptr(KeyAccessError(50003, "device not approved")));
  account_.SetError(broken, std::make_exception_ptr(ClientException(
                                41, "lookup refused", static_cast<InternalErrorExtendedCode>(5))));
  // An answer that does not name the address asked for.
  account_.SetEntities(misfiled, {ChainEntity(kUser, EntityType::E2E_USER)});

  for (KeyResolutionMethod method :
       {KeyResolutionMethod::ExternalPlaintext, KeyResolutionMethod::ExternalPasswordEncrypted,
        KeyResolutionMethod::ExternalIgnore}) {
    SCOPED_TRACE(to_string(method));
    SingleTransportEmailKeyFinder finder = Finder(method);
    Lookup(finder, kOutsider);
    const std::string before = finder.GetTransportSecrets().SerializeAsString();

    EXPECT_THAT([&] { Lookup(finder, locked); },
                ::testing::Throws<KeyAccessError>(::testing::AllOf(
                    ::testing::Property(&InternalError::get_error_code, 50003),
                    ::testing::Property(&InternalError::get_error_msg, "device not approved"))));
    EXPECT_THAT([&] { Lookup(finder, broken); },
                ThrowsInternalError<ClientException>(41, 5, "lookup refused"));
    EXPECT_THAT([&] { Lookup(finder, misfiled); },
                ThrowsInternalError<ClientException>(
                    1, 76, "find_entity_by_email: unable to resolve misfiled@example.com"));
    EXPECT_EQ(finder.GetTransportSecrets().SerializeAsString(), before);
  }
}

TEST_F(SingleTransportEmailKeyFinderTest, NewFinderHasNoSecrets) {
  const auto secrets = Finder(KeyResolutionMethod::ExternalPlaintext).GetTransportSecrets();
  EXPECT_EQ(secrets.ByteSizeLong(), 0u);
}

}  // namespace
}  // namespace jexobase::jxmail
