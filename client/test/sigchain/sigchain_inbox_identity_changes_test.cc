// The identity changes the host's approval modal lists: built from the
// freshly loaded signed-in user and the inbox content.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <gsl/narrow>
#include <memory>
#include <string>
#include <vector>

#include "core/internal_error.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "sigchain/user_sigchain_state.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/recording_inbox_storage.h"
#include "support/test_user_context.h"
#include "user_state_fixture.h"

namespace jexobase::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_util::ThrowsInternalError;
using Item = client::SigchainInboxItem;

const std::string kLaptop(16, 'a');
const std::string kBackup(16, 'b');
const std::string kRevoked(16, 'c');

Item TimedItem(uint64_t seqno, Item::ItemType type, int64_t nanoseconds) {
  Item item;
  item.mutable_seqno()->set_seqno(seqno);
  item.set_item_type(type);
  item.mutable_time()->set_time(nanoseconds);
  return item;
}

class IdentityChangesTest : public ::testing::Test {
 protected:
  IdentityChangesTest() : context_("alice") {
    storage_ = context_.InstallRecordingInbox();
    storage_->inbox.mutable_max_seqno_seen()->set_seqno(13);
  }

  // Alice at seqno 13: the laptop, a backup key and a revoked device.
  std::unique_ptr<User> MakeUser(bool backup_active = true, uint64_t lockdown = 0) {
    client::UserChainState message = UserChain(
        {{1, kLaptop, 1}, {2, kBackup, 1, backup_active}, {3, kRevoked, 1, false}}, lockdown);
    (*message.mutable_devices())[2].mutable_device_type()->set_enum_value(5);
    AddLinkHashes(message, 13);
    // A member of no account: the fingerprint covers the user chain alone.
    message.mutable_local_account_member_details()->mutable_account_member_details();
    return std::make_unique<User>(&context_.gctx, std::make_unique<user_sigchain::State>(message));
  }
  IdentityChanges Changes(const User& user) {
    return inbox().ToIdentityChanges(context_.ctx, user);
  }
  SigchainInbox& inbox() { return *context_.gctx.GetSigchainInbox(); }

  TestUserContext context_;
  RecordingInboxStorage* storage_ = nullptr;
};

TEST_F(IdentityChangesTest, UserPartsComeFromTheLoadedUser) {
  context_.gctx.setJBDeviceID(JBDeviceID(kLaptop));
  const std::unique_ptr<User> user = MakeUser(true, 1);
  const IdentityChanges changes = Changes(*user);
  EXPECT_EQ(changes.seqno, 13u);
  EXPECT_TRUE(changes.lockdown_enabled);
  ASSERT_EQ(changes.devices.size(), 3u);
  EXPECT_EQ(changes.devices[2].device_id, JBDeviceID(kRevoked));
  EXPECT_EQ(changes.fingerprint, user->Fingerprint());
  EXPECT_TRUE(changes.has_backup_key);
  EXPECT_EQ(changes.local_device_id, JBDeviceID(kLaptop));
  EXPECT_FALSE(changes.has_escrow_admin);
  EXPECT_THAT(changes.email_changes, IsEmpty());
}

TEST_F(IdentityChangesTest, LocalDeviceAndBackupKeyOnlyWhenActive) {
  const std::string own_ids[] = {"", kRevoked, std::string(16, 'z')};
  for (const std::string& own : own_ids) {
    context_.gctx.setJBDeviceID(JBDeviceID(own));
    const IdentityChanges changes = Changes(*MakeUser(false));
    EXPECT_TRUE(changes.local_device_id.empty()) << own;
    EXPECT_FALSE(changes.has_backup_key);
    EXPECT_FALSE(changes.lockdown_enabled);
  }
}

TEST_F(IdentityChangesTest, ItemsInOrderWithWholeSeconds) {
  *storage_->inbox.add_identity_change_inbox() = TimedItem(4, Item::EMAIL, 1999999999);
  *storage_->inbox.add_identity_change_inbox() = TimedItem(5, Item::REVIEWNEEDED, 0);
  Item account = TimedItem(6, Item::ACCOUNT, 1700000000123456789);
  account.mutable_account()->set_id("acct-9");
  *storage_->inbox.add_identity_change_inbox() = account;
  *storage_->inbox.add_identity_change_inbox() = TimedItem(7, Item::EMAIL, -999999999);
  storage_->inbox.mutable_identity_change_inbox(0)->mutable_email()->set_email("a@example.com");
  const IdentityChanges changes = Changes(*MakeUser());
  ASSERT_EQ(changes.email_changes.size(), 2u);
  EXPECT_EQ(changes.email_changes[0].email, "a@example.com");
  EXPECT_EQ(changes.email_changes[0].time, 1);
  EXPECT_EQ(changes.email_changes[1].time, 0);
  ASSERT_EQ(changes.account_changes.size(), 1u);
  EXPECT_EQ(changes.account_changes[0].account_id, "acct-9");
  EXPECT_EQ(changes.account_changes[0].time, 1700000000);
  EXPECT_THAT(LoggedMessages(context_.logger, "SI", "ToIdentityChanges"),
              ElementsAre("unknown inbox item: 3"));
  const auto entries = context_.logger.entries();
  EXPECT_EQ(entries.back().level, LogLevel_Error);
}

TEST_F(IdentityChangesTest, TimeBeforeTheEpochFails) {
  *storage_->inbox.add_identity_change_inbox() = TimedItem(4, Item::ACCOUNT, -1000000000);
  const std::unique_ptr<User> user = MakeUser();
  EXPECT_THROW(Changes(*user), gsl::narrowing_error);
}

TEST_F(IdentityChangesTest, InboxBehindTheUserFails) {
  storage_->inbox.mutable_max_seqno_seen()->set_seqno(12);
  const std::unique_ptr<User> user = MakeUser();
  EXPECT_THAT([&] { Changes(*user); },
              ThrowsInternalError<InternalError>(1, 124, "inbox out of date: 12 < 13"));
}

TEST_F(IdentityChangesTest, EscrowState) {
  client::EscrowInboxState& escrow = *storage_->inbox.mutable_escrow_inbox();
  escrow.mutable_designated_escrow_admin()->set_id("admin");
  escrow.mutable_designated_escrow_admin_earliest_puk_generation()->set_generation(3);
  const std::pair<int64_t, GroupMemberType> types[] = {
      {1, static_cast<GroupMemberType>(1)},
      {2, static_cast<GroupMemberType>(2)},
      {7, GroupMemberType::NONE},
  };
  for (const auto& [number, type] : types) {
    escrow.mutable_designated_escrow_admin()->mutable_type()->set_enum_value(number);
    const IdentityChanges changes = Changes(*MakeUser());
    EXPECT_TRUE(changes.has_escrow_admin);
    EXPECT_EQ(changes.escrow_admin.member_id, "admin");
    EXPECT_EQ(changes.escrow_admin.member_type, type) << number;
    EXPECT_EQ(changes.escrow_admin.puk_generation, 3u);
  }
}

}  // namespace
}  // namespace jexobase::testing
