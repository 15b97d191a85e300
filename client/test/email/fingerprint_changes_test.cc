// Fingerprint changes of a message's correspondents against the contact
// history in the real contact store.

#include "email/fingerprint_changes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "contacts/sql_contact_storage.h"
#include "core/chain_type.h"
#include "email/entity_test_values.h"
#include "support/test_user_context.h"

namespace jexobase::jxmail {
namespace {

using ::testing::IsEmpty;

constexpr uint32_t kCloud = 2;

raradiver::v1::LinkHash Tail(char fill) {
  raradiver::v1::LinkHash hash;
  hash.set_hash(std::string(32, fill));
  return hash;
}

FPSigchainTails UserTails(char user, char account) {
  return FPUserSigchainTails({{ChainType::USER, Tail(user)}, {ChainType::ACCOUNT, Tail(account)}});
}

FPSigchainTails GroupTails(char group) {
  return FPGroupSigchainTails({{ChainType::GROUP, Tail(group)},
                               {ChainType::ACCOUNT, Tail('a')},
                               {ChainType::GROUPKEYS, Tail('k')}});
}

email_crypto::EntityID ChainEntityID(const std::string& id, EntityType type) {
  email_crypto::EntityID entity_id;
  entity_id.set_id(id);
  entity_id.mutable_cloud_id()->set_id(kCloud);
  entity_id.set_entity_type(static_cast<uint32_t>(type));
  return entity_id;
}

EmailEntity ChainEntity(const std::string& address, const std::string& id, EntityType type,
                        const FPSigchainTails& tails) {
  return EmailEntity(NormalizedJxmailAddress(address), ChainEntityID(id, type), std::nullopt, {},
                     std::nullopt, "", tails);
}

class FingerprintChangesTest : public ::testing::Test {
 protected:
  FingerprintChangesTest() {
    user_.OpenDatabaseInMemory();
    store_ = std::make_unique<contacts::SQLContactStorage>(&user_.gctx);
  }

  // The contact history remembers `uid` with these tails.
  void RememberUser(const std::string& uid, const FPSigchainTails& tails) {
    store_->CreateContactUserRecord(user_.ctx, UserID(uid), kCloud, 0, tails, true);
  }

  std::vector<FingerprintChange> Changes(const std::vector<EmailEntity>& entities,
                                         contacts::IContactStorage* storage) {
    return fingerprint_changes_for_entities(user_.ctx, storage, self_, entities);
  }
  std::vector<FingerprintChange> Changes(const std::vector<EmailEntity>& entities) {
    return Changes(entities, store_.get());
  }

  testing::TestUserContext user_{"me"};
  std::unique_ptr<contacts::SQLContactStorage> store_;
  const EmailEntityWithSecrets self_{
      NormalizedJxmailAddress("me@example.com"),
      ChainEntityID("me", EntityType::E2E_USER),
      {EmailSeed(entity_test::Seed(), 1, KeyType::PER_USER_EMAIL_SEED)},
      std::nullopt,
      {},
      1,
      "",
      UserTails('m', 'n')};
};

TEST_F(FingerprintChangesTest, ChangedUsersAndGroupsAreReportedInTheGivenOrder) {
  RememberUser("bob", UserTails('b', 'c'));
  RememberUser("carol", UserTails('c', 'd'));
  store_->CreateContactGroupRecord(user_.ctx, GroupID("team"), kCloud, 0, GroupTails('g'));

  const EmailEntity carol =
      ChainEntity("carol@example.com", "carol", EntityType::E2E_USER, UserTails('c', 'e'));
  const EmailEntity bob_same =
      ChainEntity("bob@example.com", "bob", EntityType::E2E_USER, UserTails('b', 'c'));
  const EmailEntity team =
      ChainEntity("team@example.com", "team", EntityType::E2E_GROUP, GroupTails('h'));

  const auto changes = Changes({carol, bob_same, team});
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].email, "carol@example.com");
  EXPECT_EQ(changes[0].old_fingerprint, UserTails('c', 'd').GetFingerprint());
  EXPECT_EQ(changes[0].new_fingerprint, carol.get_fingerprint());
  EXPECT_EQ(changes[1].email, "team@example.com");
  EXPECT_EQ(changes[1].old_fingerprint, GroupTails('g').GetFingerprint());
  EXPECT_EQ(changes[1].new_fingerprint, team.get_fingerprint());
}

TEST_F(FingerprintChangesTest, FirstContactsSelfAndEntitiesWithoutChainsAreNoChange) {
  RememberUser("me", UserTails('x', 'y'));
  const NormalizedJxmailAddress outside("outside@example.net");
  const std::vector<EmailEntity> entities = {
      // Never met before.
      ChainEntity("dave@example.com", "dave", EntityType::E2E_USER, UserTails('d', 'e')),
      // The user's own entity, its chain moved since.
      ChainEntity("me@example.com", "me", EntityType::E2E_USER, UserTails('m', 'n')),
      EmailEntity::ExternalPlaintextEntity(outside, entity_test::Seed(3)),
      EmailEntity::VirtualEntity(NormalizedJxmailAddress("virtual@example.com")),
      EmailEntity::DraftEntity(NormalizedJxmailAddress("draft@example.com")),
  };
  EXPECT_THAT(Changes(entities), IsEmpty());
}

TEST_F(FingerprintChangesTest, WithoutAContactStorageNothingIsCompared) {
  RememberUser("bob", UserTails('b', 'c'));
  const EmailEntity bob =
      ChainEntity("bob@example.com", "bob", EntityType::E2E_USER, UserTails('b', 'z'));
  EXPECT_EQ(Changes({bob}).size(), 1u);
  EXPECT_THAT(Changes({bob}, nullptr), IsEmpty());
}

}  // namespace
}  // namespace jexobase::jxmail
