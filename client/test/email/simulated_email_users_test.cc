// The simulated directory answers through the fake key finder with keys a
// test can rebuild: the secrets behind every public key it hands out.

#include "support/simulated_email_users.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "core/internal_entity_does_not_exist.h"
#include "zududur/cpp/key_access_error.h"

namespace jexobase::testing {
namespace {

using jxmail::EntityType;
using jxmail::KeyValidity;

TEST(SimulatedEmailUsersTest, PublicKeysAreThoseOfTheSecretsAndRepeatable) {
  SimulatedEmailUsers users;
  SimulatedUser alice;
  alice.device_keys = {KeyValidity::INVALID, KeyValidity::PREVIOUS, KeyValidity::CURRENT};
  alice.seed_generations = 3;
  users.AddUser("Alice@Example.com", alice);

  const auto with_secrets = users.WithSecrets("alice@example.com");
  const auto shown = users.Public("alice@example.com");
  EXPECT_EQ(shown.get_latest_encryption_key().get_public_key(),
            users.EncryptionKeyPair("alice@example.com", 3).PublicKey());
  EXPECT_EQ(with_secrets.get_latest_encryption_key().get_public_key(),
            shown.get_latest_encryption_key().get_public_key());
  EXPECT_EQ(with_secrets.get_current_signing_keypair().get_keypair().PublicKey(),
            users.DeviceKeyPair("alice@example.com", 2).PublicKey());
  ASSERT_EQ(shown.get_all_signing_keys().size(), 3u);
  EXPECT_EQ(shown.get_all_signing_keys()[1].get_validity(), KeyValidity::PREVIOUS);
  EXPECT_EQ(shown.get_fingerprint(), with_secrets.get_fingerprint());

  SimulatedEmailUsers again;
  again.AddUser("alice@example.com", alice);
  EXPECT_EQ(again.Public("alice@example.com").get_latest_encryption_key().get_public_key(),
            shown.get_latest_encryption_key().get_public_key());
  EXPECT_NE(users.EncryptionKeyPair("alice@example.com", 2).PublicKey(),
            shown.get_latest_encryption_key().get_public_key());
}

TEST(SimulatedEmailUsersTest, InstalledFinderAnswersDelegatesFirstAndFailures) {
  SimulatedEmailUsers users;
  users.AddUser("member@example.com");
  users.AddGroup("team@example.com", {"member@example.com"});
  users.AddVirtualUser("nokeys@example.com");
  FakeEmailKeyFinder finder;
  users.InstallInto(finder);
  finder.SetError(NormalizedJxmailAddress("locked@example.com"), KeyAccessFailure(50001));

  const auto ctx = std::shared_ptr<Context>();
  const auto team = finder.GetEntityFromEmail(ctx, NormalizedJxmailAddress("team@example.com"), {});
  ASSERT_EQ(team.size(), 2u);
  EXPECT_EQ(team[0].get_email_address().ToString(), "member@example.com");
  EXPECT_EQ(team[1].get_entity_type(), EntityType::E2E_GROUP);
  const auto secrets =
      finder.GetEntityWithSecretsFromEmail(ctx, NormalizedJxmailAddress("team@example.com"), {});
  ASSERT_EQ(secrets.second.size(), 1u);
  EXPECT_EQ(secrets.first.get_latest_encryption_key().get_public_key(),
            team[1].get_latest_encryption_key().get_public_key());

  const auto virtual_user =
      finder.GetEntityFromEmail(ctx, NormalizedJxmailAddress("nokeys@example.com"), {});
  ASSERT_EQ(virtual_user.size(), 1u);
  EXPECT_FALSE(virtual_user[0].has_encryption_key());
  EXPECT_THROW(finder.GetEntityFromEmail(ctx, NormalizedJxmailAddress("locked@example.com"), {}),
               KeyAccessError);
  EXPECT_THROW(finder.GetEntityFromEmail(ctx, NormalizedJxmailAddress("who@example.com"), {}),
               InternalEntityDoesNotExist);
}

}  // namespace
}  // namespace jexobase::testing
