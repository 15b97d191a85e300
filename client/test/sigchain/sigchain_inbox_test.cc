// The signature-chain inbox facade: what reaches its storage, the unread
// queries and the debug text, and the handler types.

#include "sigchain/sigchain_inbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "client/sigchains.pb.h"
#include "core/client_exception.h"
#include "core/hex.h"
#include "sigchain/i_sigchain_inbox_notification_handler.h"
#include "sigchain/sigchain_inbox_handler_type.h"
#include "sigchain/user.h"
#include "sigchain/user_sigchain_state.h"
#include "support/internal_error_matchers.h"
#include "support/recording_inbox_handler.h"
#include "support/recording_inbox_storage.h"
#include "support/test_user_context.h"

namespace jexobase {
namespace {

using sigchain_inbox::HandlerType;
using ::testing::ElementsAre;
using testing::RecordedCall;
using testing::RecordingInboxHandler;
using testing::RecordingInboxStorage;
using testing::TestUserContext;
using testing_util::ThrowsInternalError;
using Item = client::SigchainInboxItem;

Item MakeItem(std::uint64_t seqno, Item::ItemType type) {
  Item item;
  item.mutable_seqno()->set_seqno(seqno);
  item.set_item_type(type);
  return item;
}

client::EscrowInboxState MakeEscrow(std::uint64_t seqno) {
  client::EscrowInboxState escrow;
  escrow.mutable_seqno()->set_seqno(seqno);
  return escrow;
}

class SigchainInboxFacadeTest : public ::testing::Test {
 protected:
  SigchainInboxFacadeTest() {
    auto storage = std::make_unique<RecordingInboxStorage>(&calls_);
    storage_ = storage.get();
    inbox_ = std::make_unique<SigchainInbox>(&context_.gctx, std::move(storage));
  }

  client::SigchainInbox& stored() { return storage_->inbox; }

  TestUserContext context_;
  testing::CallLog calls_;
  RecordingInboxStorage* storage_ = nullptr;
  std::unique_ptr<SigchainInbox> inbox_;
  const std::shared_ptr<Context>& ctx_ = context_.ctx;
};

TEST(SigchainInboxHandlerTypeTest, Names) {
  const std::pair<std::uint32_t, const char*> names[] = {
      {0, "SERVICE"},
      {1, "JXMAIL"},
      {2, "VOICEMAIL"},
      {3, "<unknown handler type: 3>"},
      {7, "<unknown handler type: 7>"},
      {4294967295u, "<unknown handler type: 4294967295>"},
  };
  for (const auto& [value, name] : names) {
    EXPECT_EQ(sigchain_inbox::to_string(static_cast<HandlerType>(value)), name) << value;
  }
}

TEST(SigchainInboxHandlerTest, EventsAHandlerDoesNotOverrideDoNothing) {
  struct TypeOnly : sigchain_inbox::INotificationHandler {
    HandlerType GetSigchainInboxHandlerType() const override { return HandlerType::VOICEMAIL; }
  } handler;
  sigchain_inbox::INotificationHandler& base = handler;
  const auto ctx = Context::NewAnyThreadContext(Context::JB_SERVICE);
  base.OnSigchainInboxNewPUK(ctx, client::UserKeysAtSeqno());
  base.OnSigchainInboxDeviceApproved(ctx, 4, true);
  base.OnSigchainIdentityOrDeviceChanged(ctx, 5);
  base.OnSigchainInboxRequestEscrowConsent(ctx);
  EXPECT_EQ(base.GetSigchainInboxHandlerType(), HandlerType::VOICEMAIL);
}

TEST_F(SigchainInboxFacadeTest, EveryStatefulOperationReachesTheStorageWithItsArguments) {
  const raradiver::v1::UserID uid = [] {
    raradiver::v1::UserID id;
    id.set_uid("user-1");
    return id;
  }();
  const user_sigchain::State state(uid, true);
  raradiver::v1::LinkGeneric link;
  link.set_inner("inner-bytes");
  const User user(&context_.gctx, std::make_unique<user_sigchain::State>(uid, true));
  RecordingInboxHandler handler(&calls_, HandlerType::JXMAIL);

  inbox_->ObserveLink(ctx_, link, state);
  inbox_->ObserveEscrowAdmin(ctx_, MakeEscrow(12));
  inbox_->ObserveEscrowAdmin(ctx_, std::nullopt);
  inbox_->FlushNotifications(ctx_, user);
  inbox_->Dismiss(ctx_, 9);
  inbox_->RegisterHandler(ctx_, &handler);
  inbox_->DeregisterHandler(ctx_, &handler);
  stored().mutable_max_seqno_seen()->set_seqno(31);
  EXPECT_EQ(inbox_->GetInbox(ctx_).max_seqno_seen().seqno(), 31u);
  inbox_->Shutdown(ctx_);

  EXPECT_THAT(calls_.Ops(),
              ElementsAre("InboxStorage::ObserveLink", "InboxStorage::ObserveEscrowAdmin",
                          "InboxStorage::ObserveEscrowAdmin", "InboxStorage::FlushNotifications",
                          "InboxStorage::Dismiss", "InboxStorage::RegisterHandler",
                          "InboxStorage::DeregisterHandler", "InboxStorage::GetInbox",
                          "InboxStorage::Shutdown"));
  const auto all = calls_.All();
  EXPECT_EQ(all[0].As<testing::ObservedLink>().link.inner(), "inner-bytes");
  EXPECT_EQ(all[0].As<testing::ObservedLink>().state, state.Serialize());
  const auto& set = all[1].As<std::optional<client::EscrowInboxState>>();
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->seqno().seqno(), 12u);
  EXPECT_FALSE(all[2].As<std::optional<client::EscrowInboxState>>().has_value());
  EXPECT_EQ(all[3].As<const User*>(), &user);
  EXPECT_EQ(all[4].As<std::uint64_t>(), 9u);
  EXPECT_EQ(all[5].As<sigchain_inbox::INotificationHandler*>(), &handler);
  EXPECT_EQ(all[6].As<sigchain_inbox::INotificationHandler*>(), &handler);
  EXPECT_EQ(all[7].As<std::shared_ptr<Context>>(), ctx_);
  EXPECT_EQ(all[8].As<std::shared_ptr<Context>>(), ctx_);
}

TEST_F(SigchainInboxFacadeTest, StorageErrorsPassThroughUnchanged) {
  storage_->on_call = [](std::string_view op) {
    throw ClientException(2, std::string(op) + ": storage broke",
                          static_cast<InternalErrorExtendedCode>(124));
  };
  const auto broke = [](const char* op) {
    return ThrowsInternalError<ClientException>(2, 124, std::string(op) + ": storage broke");
  };
  EXPECT_THAT([&] { inbox_->Dismiss(ctx_, 1); }, broke("Dismiss"));
  EXPECT_THAT([&] { inbox_->ObserveEscrowAdmin(ctx_, std::nullopt); }, broke("ObserveEscrowAdmin"));
  EXPECT_THAT([&] { inbox_->RegisterHandler(ctx_, nullptr); }, broke("RegisterHandler"));
  EXPECT_THAT([&] { inbox_->Shutdown(ctx_); }, broke("Shutdown"));
  // The queries fail as the storage's GetInbox does.
  EXPECT_THAT([&] { inbox_->HasUnreads(ctx_); }, broke("GetInbox"));
  EXPECT_THAT([&] { inbox_->GetMaxSeqnoSeen(ctx_); }, broke("GetInbox"));
  EXPECT_THAT([&] { inbox_->ToDebugString(ctx_); }, broke("GetInbox"));
}

TEST_F(SigchainInboxFacadeTest, ABrandNewInboxHasNothing) {
  EXPECT_EQ(inbox_->GetMaxSeqnoSeen(ctx_), 0u);
  EXPECT_EQ(inbox_->GetMaxSeqnoDismissed(ctx_), 0u);
  EXPECT_FALSE(inbox_->HasUnreads(ctx_));
  EXPECT_EQ(inbox_->GetMessagesSize(ctx_), 0u);
  EXPECT_EQ(inbox_->ToDebugString(ctx_),
            "\nSigchainInbox has 0 message(s):\nMaxSeenSeqno: 0\nhex(client::SigchainInbox): ");
}

TEST_F(SigchainInboxFacadeTest, UnreadQueries) {
  struct Case {
    const char* name;
    client::SigchainInbox inbox;
    bool unreads;
    std::uint64_t size;
    bool review;
    bool puk;
    bool approved;
    bool escrow;
  };
  const auto with = [](auto fill) {
    client::SigchainInbox inbox;
    fill(inbox);
    return inbox;
  };
  const Case cases[] = {
      {"empty", {}, false, 0, false, false, false, false},
      // Told to handlers, not shown to the user.
      {"puk and approval only", with([](client::SigchainInbox& i) {
         *i.mutable_puk_inbox() = MakeItem(3, Item::NEW_PUK);
         *i.mutable_approval_inbox() = MakeItem(4, Item::DEVICE_APPROVED);
       }),
       false, 0, false, true, true, false},
      {"escrow only", with([](client::SigchainInbox& i) { *i.mutable_escrow_inbox() = {}; }), true,
       1, false, false, false, true},
      {"email and account", with([](client::SigchainInbox& i) {
         *i.add_identity_change_inbox() = MakeItem(5, Item::EMAIL);
         *i.add_identity_change_inbox() = MakeItem(6, Item::ACCOUNT);
       }),
       true, 2, false, false, false, false},
      {"review and escrow", with([](client::SigchainInbox& i) {
         *i.add_identity_change_inbox() = MakeItem(5, Item::EMAIL);
         *i.add_identity_change_inbox() = MakeItem(7, Item::REVIEWNEEDED);
         *i.mutable_escrow_inbox() = MakeEscrow(8);
       }),
       true, 3, true, false, false, true},
      // Only the matching type counts in the two single slots.
      {"slots of another type", with([](client::SigchainInbox& i) {
         *i.mutable_puk_inbox() = MakeItem(3, Item::DEVICE_APPROVED);
         *i.mutable_approval_inbox() = MakeItem(4, Item::UNKNOWN);
       }),
       false, 0, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stored() = c.inbox;
    EXPECT_EQ(inbox_->HasUnreads(ctx_), c.unreads);
    EXPECT_EQ(SigchainInbox::hasUnreads(c.inbox), c.unreads);
    EXPECT_EQ(inbox_->GetMessagesSize(ctx_), c.size);
    EXPECT_EQ(inbox_->HasDeviceReviewUnread(ctx_), c.review);
    EXPECT_EQ(inbox_->HasPUKUnread(ctx_), c.puk);
    EXPECT_EQ(inbox_->HasDeviceApprovedUnread(ctx_), c.approved);
    EXPECT_EQ(inbox_->HasEscrowUnread(ctx_), c.escrow);
  }
}

TEST_F(SigchainInboxFacadeTest, EveryQueryReadsAFreshCopy) {
  stored().mutable_max_seqno_seen()->set_seqno(4);
  stored().mutable_max_seqno_dismissed()->set_seqno(2);
  EXPECT_EQ(inbox_->GetMaxSeqnoSeen(ctx_), 4u);
  EXPECT_EQ(inbox_->GetMaxSeqnoDismissed(ctx_), 2u);
  EXPECT_FALSE(inbox_->HasEscrowUnread(ctx_));

  stored().mutable_max_seqno_seen()->set_seqno(6);
  stored().mutable_max_seqno_dismissed()->set_seqno(5);
  *stored().mutable_escrow_inbox() = MakeEscrow(6);
  EXPECT_EQ(inbox_->GetMaxSeqnoSeen(ctx_), 6u);
  EXPECT_EQ(inbox_->GetMaxSeqnoDismissed(ctx_), 5u);
  EXPECT_TRUE(inbox_->HasEscrowUnread(ctx_));
  EXPECT_EQ(calls_.Count("InboxStorage::GetInbox"), 6u);
}

TEST_F(SigchainInboxFacadeTest, DebugTextListsEverySlotAndItemFromOneCopy) {
  client::SigchainInbox& inbox = stored();
  Item email = MakeItem(5, Item::EMAIL);
  email.mutable_email()->set_email("a@b.c");
  Item account = MakeItem(6, Item::ACCOUNT);
  account.mutable_account()->set_id("acc");
  *inbox.add_identity_change_inbox() = email;
  *inbox.add_identity_change_inbox() = account;
  *inbox.add_identity_change_inbox() = MakeItem(7, Item::REVIEWNEEDED);
  inbox.mutable_max_seqno_seen()->set_seqno(9);
  *inbox.mutable_puk_inbox() = MakeItem(3, Item::NEW_PUK);
  *inbox.mutable_approval_inbox() = MakeItem(4, Item::DEVICE_APPROVED);
  *inbox.mutable_escrow_inbox() = MakeEscrow(8);
  calls_.Clear();

  EXPECT_EQ(inbox_->ToDebugString(ctx_),
            "\nSigchainInbox has 4 message(s):"
            "\n[3] new PUK\n"
            "\n[4] device approval\n"
            "\n[5] New Email: a@b.c\n"
            "\n[6] New Account: acc\n"
            "\n[7] Unknown Item\n"
            "\nMaxSeenSeqno: 9"
            "\nhex(client::SigchainInbox): "
            // The three items, max_seqno_seen, puk_inbox, approval_inbox and
            // escrow_inbox, in field order.
            "0a0f0a02080510011a070a056140622e63"
            "0a0d0a020806100222050a03616363"
            "0a060a0208071003"
            "1a020809"
            "22060a0208031004"
            "2a060a0208041005"
            "52040a020808");
  EXPECT_EQ(calls_.Count("InboxStorage::GetInbox"), 1u);
}

TEST_F(SigchainInboxFacadeTest, DebugTextNamesTheSlotsWhateverTheirType) {
  *stored().mutable_puk_inbox() = MakeItem(3, Item::UNKNOWN);
  *stored().mutable_approval_inbox() = MakeItem(4, Item::NEW_PUK);
  const std::string text = inbox_->ToDebugString(ctx_);
  EXPECT_EQ(text.substr(0, text.find("\nMaxSeenSeqno: ")),
            "\nSigchainInbox has 0 message(s):\n[3] new PUK\n\n[4] device approval\n");
}

}  // namespace
}  // namespace jexobase
