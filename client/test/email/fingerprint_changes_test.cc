// Fingerprint changes of a message's correspondents against the contact
// history in the real contact store.

#include "email/fingerprint_changes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "contacts/sql_contact_storage.h"
#include "contacts/unreadable_contact_record.h"
#include "core/chain_type.h"
#include "keymaterial/entity_test_values.h"
#include "runtime/db/error.h"
#include "support/recording_contact_storage.h"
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

// A record that is there but cannot be read is a change from no
// fingerprint, for a user and a group alike, even where the stored tails
// would match; any other failed read refuses.
TEST_F(FingerprintChangesTest, AnUnreadableRecordIsAChangeAndOtherReadFailuresRefuse) {
  RememberUser("bob", UserTails('b', 'c'));
  store_->CreateContactGroupRecord(user_.ctx, GroupID("team"), kCloud, 0, GroupTails('g'));
  const EmailEntity bob =
      ChainEntity("bob@example.com", "bob", EntityType::E2E_USER, UserTails('b', 'c'));
  const EmailEntity team =
      ChainEntity("team@example.com", "team", EntityType::E2E_GROUP, GroupTails('g'));
  testing::RecordingContactStorage recording(store_.get());
  ASSERT_THAT(Changes({bob, team}, &recording), IsEmpty());

  for (const std::string op : {"GetContactUserRecord", "GetContactGroupRecord"}) {
    SCOPED_TRACE(op);
    const EmailEntity& unreadable = op == "GetContactUserRecord" ? bob : team;
    recording.on_read = [&](std::string_view read, const std::vector<std::string>&) {
      if (read == op) throw contacts::UnreadableContactRecord("a row of it lacks a tail");
    };
    const auto changes = Changes({bob, team}, &recording);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].email, unreadable.get_email_address().ToString());
    EXPECT_EQ(changes[0].old_fingerprint, "");
    EXPECT_EQ(changes[0].new_fingerprint, unreadable.get_fingerprint());

    recording.on_read = [&](std::string_view read, const std::vector<std::string>&) {
      if (read == op) throw db::Error("disk I/O error");
    };
    EXPECT_THROW(Changes({bob, team}, &recording), db::Error);
  }
}

TEST_F(FingerprintChangesTest, WithoutAContactStorageNothingIsCompared) {
  RememberUser("bob", UserTails('b', 'c'));
  const EmailEntity bob =
      ChainEntity("bob@example.com", "bob", EntityType::E2E_USER, UserTails('b', 'z'));
  EXPECT_EQ(Changes({bob}).size(), 1u);
  EXPECT_THAT(Changes({bob}, nullptr), IsEmpty());
}

// Alice verified the team behind its address; what the address resolves
// to later is weighed against that entity alone.
TEST_F(FingerprintChangesTest, AVerifiedAddressMustStillNameTheVerifiedEntity) {
  const NormalizedJxmailAddress address("team@example.com");
  const EmailEntity team =
      ChainEntity(address.ToString(), "team", EntityType::E2E_GROUP, GroupTails('g'));
  store_->CreateContactGroupRecord(user_.ctx, GroupID("team"), kCloud, 0, GroupTails('g'));
  const auto change = [&](const std::vector<EmailEntity>& resolved) {
    return verified_address_change(user_.ctx, store_.get(), address, resolved);
  };
  // Never verified: nothing to weigh.
  EXPECT_FALSE(change({}).has_value());

  store_->CreateVerifiedEmailRecord(user_.ctx, address.ToString(),
                                    team.get_entity_id().SerializeAsString());
  const EmailEntity member =
      ChainEntity("member@example.com", "member", EntityType::E2E_USER, UserTails('m', 'n'));
  // The team among its members; its chain moved, which the per-entity
  // comparison reports.
  EXPECT_FALSE(change({member, team}).has_value());
  EXPECT_FALSE(
      change({ChainEntity(address.ToString(), "team", EntityType::E2E_GROUP, GroupTails('h'))})
          .has_value());

  const EmailEntity as_user =
      ChainEntity(address.ToString(), "team", EntityType::E2E_USER, UserTails('t', 'u'));
  struct Case {
    const char* what;
    std::vector<EmailEntity> resolved;
    std::string now;
  };
  for (const Case& c :
       {Case{"nothing", {}, ""},
        Case{"the same id as a user", {as_user}, as_user.get_fingerprint()},
        Case{"the team's id under another address",
             {ChainEntity("other@example.com", "team", EntityType::E2E_GROUP, GroupTails('g'))},
             ""},
        Case{"a plaintext group",
             {EmailEntity::PlaintextGroupEntity(address, entity_test::Seed(2))},
             ""}}) {
    SCOPED_TRACE(c.what);
    const auto found = change(c.resolved);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->email, address.ToString());
    EXPECT_EQ(found->old_fingerprint, GroupTails('g').GetFingerprint());
    EXPECT_EQ(found->new_fingerprint, c.now);
  }

  // A record that names no entity matches nothing.
  store_->CreateVerifiedEmailRecord(user_.ctx, address.ToString(), "\xff");
  const auto unreadable = change({team});
  ASSERT_TRUE(unreadable.has_value());
  EXPECT_EQ(unreadable->old_fingerprint, "");
  EXPECT_FALSE(verified_address_change(user_.ctx, nullptr, address, {}).has_value());
}

}  // namespace
}  // namespace jexobase::jxmail
