// The service-side inbox: what the signed-in user's own links make of it,
// its stored record, what each handler is told and when, dismissing, the
// thread and shut-down rules, and a stop part-way through a load followed by
// a restart on the same database file.

#include "sigchain/local_sigchain_inbox_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <gsl/narrow>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/client_exception.h"
#include "core/internal_error.h"
#include "core/log_level.h"
#include "sigchain/local_inbox_fixture.h"
#include "sigchain/local_sigchain_inbox.h"
#include "sigchain/pending_inbox_links.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user.h"
#include "sigchain/user_builder.h"
#include "sigchain/user_sigchain_state.h"
#include "support/forged_user_chain.h"
#include "support/internal_error_matchers.h"
#include "support/kv_row_write_count.h"
#include "support/kv_row_write_refusal.h"
#include "support/proto_user_id.h"
#include "support/recording_inbox_handler.h"
#include "support/test_user_context.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;
using sigchain_inbox::HandlerType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_util::ThrowsInternalError;
using Item = client::SigchainInboxItem;
using user_sigchain::State;

std::vector<uint64_t> ItemSeqnos(const client::SigchainInbox& inbox) {
  std::vector<uint64_t> seqnos;
  for (const Item& item : inbox.identity_change_inbox()) seqnos.push_back(item.seqno().seqno());
  return seqnos;
}

// A chain state at `seqno` with whatever e-mail and account details the
// test sets, for the links whose effect needs no verified chain.
State BareState(uint64_t seqno) {
  client::UserChainState message;
  message.mutable_user_id()->set_uid(kUid);
  message.set_is_self(true);
  message.mutable_chain_state()->mutable_seqno()->set_seqno(seqno);
  return State(message);
}

v1::LinkGeneric LinkOfType(int64_t type, int64_t ctime = 0) {
  v1::LinkGeneric link;
  link.mutable_outer()->mutable_type()->set_enum_value(type);
  link.mutable_untrusted_ctime()->set_time(ctime);
  return link;
}

class LocalInboxTest : public ::testing::Test, protected LocalInboxFixture {
 protected:
  // A root, a phone and a tablet: seqnos 1 to 3, the last two each owing a
  // review.
  void AppendThreeDevices() {
    Append(forger_.Root(first_, ForgePerUserKey(1)));
    Append(forger_.DeviceAdd(second_, ForgePerUserKey(2), "phone"));
    Append(forger_.DeviceAdd(third_, ForgePerUserKey(3), "tablet"));
  }
};

// ---------------------------------------------------------------------------
// Observing links.

TEST_F(LocalInboxTest, RootRecordsTheNewKeyUnderTheBareMessage) {
  EXPECT_EQ(Row(), std::nullopt);
  Append(forger_.Root(first_, ForgePerUserKey(1)));
  const client::SigchainInbox got = inbox().GetInbox(ctx());
  EXPECT_EQ(got.max_seqno_seen().seqno(), 1u);
  EXPECT_EQ(got.puk_inbox().item_type(), Item::NEW_PUK);
  EXPECT_EQ(got.puk_inbox().seqno().seqno(), 1u);
  EXPECT_EQ(got.puk_inbox().user_keys().SerializeAsString(), KeysOf(state_).SerializeAsString());
  EXPECT_THAT(ItemSeqnos(got), IsEmpty());
  // The row is the serialised message and nothing else.
  EXPECT_EQ(Row(), got.SerializeAsString());
  EXPECT_THAT(Logged("initLocked"),
              ElementsAre("unable to fetch inbox from storage, starting fresh"));
}

TEST_F(LocalInboxTest, SameLinkTwiceChangesAndWritesNothing) {
  const ForgedLink root = Append(forger_.Root(first_, ForgePerUserKey(1)));
  const client::SigchainInbox before = inbox().GetInbox(ctx());
  DeleteRow();
  inbox().ObserveLink(ctx(), root.link, state_);
  EXPECT_EQ(Row(), std::nullopt);
  EXPECT_EQ(inbox().GetInbox(ctx()).SerializeAsString(), before.SerializeAsString());
}

TEST_F(LocalInboxTest, SelfAddLeavesNoItemAndOtherDevicesAddOne) {
  Append(forger_.Root(first_, ForgePerUserKey(1)));
  Append(forger_.DeviceAdd(second_, ForgePerUserKey(2), "phone"));
  client::SigchainInbox got = inbox().GetInbox(ctx());
  EXPECT_THAT(ItemSeqnos(got), IsEmpty());
  EXPECT_EQ(got.puk_inbox().seqno().seqno(), 2u);
  EXPECT_EQ(got.max_seqno_seen().seqno(), 2u);
  EXPECT_EQ(got.last_approval_class().seqno(), 2u);
  EXPECT_THAT(Logged("ObserveLink"),
              ::testing::Contains("clearing inbox state, processed previous approval @2"));
  EXPECT_FALSE(inbox().HasUnreads(ctx()));

  Append(forger_.DeviceAdd(third_, ForgePerUserKey(3), "tablet"));
  got = inbox().GetInbox(ctx());
  ASSERT_THAT(ItemSeqnos(got), ElementsAre(3u));
  EXPECT_EQ(got.identity_change_inbox(0).item_type(), Item::REVIEWNEEDED);
  EXPECT_EQ(got.puk_inbox().seqno().seqno(), 3u);
  EXPECT_TRUE(inbox().HasUnreads(ctx()));
}

// The approving device's type, and whether the approval names a backup key.
class LocalInboxApprovalTest : public LocalInboxTest,
                               public ::testing::WithParamInterface<std::pair<int64_t, bool>> {};

TEST_P(LocalInboxApprovalTest, ApprovalThatLowersThisDevicesClassIsRecorded) {
  const auto [type, by_backup] = GetParam();
  const ForgeDevice approver = MakeForgeDevice(0x21, type);
  Append(forger_.Root(first_, ForgePerUserKey(1)));
  Append(forger_.AddAndApprove(first_, approver, "approver"));
  ASSERT_THAT(ItemSeqnos(inbox().GetInbox(ctx())), ElementsAre(2u));
  Append(forger_.DeviceAdd(second_, ForgePerUserKey(2), "phone"));
  EXPECT_EQ(inbox().GetInbox(ctx()).last_approval_class().seqno(), 3u);
  Append(forger_.Approve(approver));
  const client::SigchainInbox got = inbox().GetInbox(ctx());
  EXPECT_EQ(got.approval_inbox().item_type(), Item::DEVICE_APPROVED);
  EXPECT_EQ(got.approval_inbox().seqno().seqno(), 4u);
  EXPECT_EQ(got.approval_inbox().approved_by().device_id(), approver.id);
  EXPECT_EQ(got.approval_inbox().approved_by_backup_key(), by_backup);
  EXPECT_EQ(got.last_approval_class().seqno(), 1u);
  // This device's own add cleared the earlier review item with its own.
  EXPECT_THAT(ItemSeqnos(got), IsEmpty());

  // Told once to a handler that registers afterwards; once the flush has
  // saved that, not again after a restart.
  inbox().RegisterHandler(ctx(), &process_->service);
  inbox().FlushNotifications(ctx(), *MakeUser());
  ASSERT_EQ(calls().Count("Handler::OnSigchainInboxDeviceApproved"), 1u);
  const auto told =
      calls().Last("Handler::OnSigchainInboxDeviceApproved")->As<RecordedDeviceApproval>();
  EXPECT_EQ(told.seqno, 4u);
  EXPECT_EQ(told.by_backup_key, by_backup);
  Restart();
  inbox().RegisterHandler(ctx(), &process_->service);
  EXPECT_EQ(calls().Count("Handler::OnSigchainInboxDeviceApproved"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Approvers, LocalInboxApprovalTest,
                         ::testing::Values(std::make_pair(kDesktop, false),
                                           std::make_pair(kBackupKey, true)));

TEST_F(LocalInboxTest, UnknownLinkTypeStillAdvances) {
  inbox().ObserveLink(ctx(), LinkOfType(12), BareState(1));
  EXPECT_EQ(inbox().GetMaxSeqnoSeen(ctx()), 1u);
  EXPECT_THAT(Logged("ObserveLink"), ::testing::Contains("Observed unknown link type: 12"));
}

TEST_F(LocalInboxTest, EmailAndAccountChangesBecomeItemsWithTheLinkTime) {
  Append(forger_.Root(first_, ForgePerUserKey(1)));
  const ForgedLink email = Append(forger_.EmailChange({"new@example.com"}));
  const ForgedLink account = Append(forger_.AccountChange("acct-9"));
  const client::SigchainInbox got = inbox().GetInbox(ctx());
  ASSERT_THAT(ItemSeqnos(got), ElementsAre(2u, 3u));
  const Item& e = got.identity_change_inbox(0);
  EXPECT_EQ(e.item_type(), Item::EMAIL);
  EXPECT_EQ(e.email().email(), "new@example.com");
  EXPECT_EQ(e.time().time(), email.link.untrusted_ctime().time());
  const Item& a = got.identity_change_inbox(1);
  EXPECT_EQ(a.item_type(), Item::ACCOUNT);
  EXPECT_EQ(a.account().id(), "acct-9");
  EXPECT_EQ(a.time().time(), account.link.untrusted_ctime().time());
  EXPECT_EQ(got.puk_inbox().seqno().seqno(), 1u);
}

TEST_F(LocalInboxTest, DetailsOfAnotherSeqnoAreRefused) {
  inbox().ObserveLink(ctx(), LinkOfType(12), BareState(1));
  State stale = BareState(2);
  const std::pair<int64_t, const char*> cases[] = {{7, "email"}, {8, "account"}};
  for (const auto& [type, what] : cases) {
    EXPECT_THAT([&] { inbox().ObserveLink(ctx(), LinkOfType(type), stale); },
                ThrowsInternalError<ClientException>(
                    20004, 0,
                    ::testing::Eq(std::string("Cannot notify sigchain inbox about ") + what +
                                  " change without preimage: 0 != 2")));
    EXPECT_EQ(inbox().GetMaxSeqnoSeen(ctx()), 1u);
  }
}

// A link that fails part-way changes nothing, so that seeing it again once
// it goes through records its item once.
TEST_F(LocalInboxTest, FailedLinkLeavesTheInboxAsItWas) {
  Append(forger_.Root(first_, ForgePerUserKey(1)));
  const client::SigchainInbox before = inbox().GetInbox(ctx());
  const ForgedLink add = forger_.Forge(forger_.AddAndApprove(first_, third_, "tablet"));
  State after = state_;
  user_builder::Builder::append_link_internal(after, add.link);

  const auto keyless = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  EXPECT_ANY_THROW(inbox().ObserveLink(keyless, add.link, after));
  EXPECT_EQ(inbox().GetInbox(ctx()).SerializeAsString(), before.SerializeAsString());
  EXPECT_EQ(Row(), before.SerializeAsString());

  inbox().ObserveLink(ctx(), add.link, after);
  EXPECT_THAT(ItemSeqnos(inbox().GetInbox(ctx())), ElementsAre(2u));
}

// A batch of links is one change: a link that fails anywhere in it leaves
// the inbox and its record as they were, and a batch that goes through is
// one write of the record.
TEST_F(LocalInboxTest, ABatchIsSavedOnceOrNotAtAll) {
  Append(forger_.Root(first_, ForgePerUserKey(1)));
  const client::SigchainInbox before = inbox().GetInbox(ctx());
  const v1::LinkGeneric unknown = LinkOfType(12);
  const std::vector<State> states = {BareState(2), BareState(3), BareState(4)};
  // An e-mail change whose details the state does not hold at its seqno.
  const auto failing_last = [&](const LinkVisitor& visit) {
    visit(unknown, states[0]);
    visit(unknown, states[1]);
    visit(LinkOfType(7), states[2]);
  };
  const auto failing_batch = [&](const LinkVisitor& visit) {
    visit(unknown, states[0]);
    throw std::runtime_error("replay failed");
  };
  const auto good = [&](const LinkVisitor& visit) {
    for (const State& state : states) visit(unknown, state);
  };
  {
    const KVRowWriteCount writes(process_->user.gctx, localstorage::KVStorePermanent, RowKey());
    EXPECT_THROW(inbox().ObserveLinks(ctx(), failing_last), ClientException);
    EXPECT_THROW(inbox().ObserveLinks(ctx(), failing_batch), std::runtime_error);
    EXPECT_EQ(writes.Count(), 0u);
    EXPECT_EQ(inbox().GetInbox(ctx()).SerializeAsString(), before.SerializeAsString());
    EXPECT_EQ(Row(), before.SerializeAsString());

    inbox().ObserveLinks(ctx(), good);
    EXPECT_EQ(writes.Count(), 1u);
    EXPECT_EQ(inbox().GetMaxSeqnoSeen(ctx()), 4u);
    // Seen already: nothing new, nothing written.
    inbox().ObserveLinks(ctx(), good);
    EXPECT_EQ(writes.Count(), 1u);
  }
  Restart();
  EXPECT_EQ(inbox().GetMaxSeqnoSeen(ctx()), 4u);
}

// A record that no longer parses (short of its last byte, or not a record at
// all) may have held a review this device still owes, as the intact one
// did: it loads as a review needed, which a flush places at the chain's
// current seqno and tells, which stays across a restart, and which only a
// review of the chain as it now is dismisses.
TEST_F(LocalInboxTest, AnUnparsableRowLoadsAsAReviewNeeded) {
  AppendThreeDevices();
  ASSERT_TRUE(inbox().HasDeviceReviewUnread(ctx()));
  const std::string intact = *Row();
  client::SigchainInbox parsed;
  ASSERT_FALSE(parsed.ParseFromString(intact.substr(0, intact.size() - 1)));

  for (const std::string& damaged : DamagedInboxRecords(intact)) {
    SCOPED_TRACE(damaged.size());
    WriteRow(damaged);
    Restart();
    EXPECT_TRUE(inbox().HasUnreads(ctx()));
    EXPECT_TRUE(inbox().HasDeviceReviewUnread(ctx()));
    EXPECT_THAT(Logged("initLocked"), ElementsAre(HasSubstr("unable to parse inbox: ")));

    inbox().RegisterHandler(ctx(), &process_->service);
    inbox().FlushNotifications(ctx(), *MakeUser());
    EXPECT_THAT(ItemSeqnos(inbox().GetInbox(ctx())), ElementsAre(3u));
    EXPECT_EQ(inbox().GetMaxSeqnoSeen(ctx()), 3u);
    ASSERT_EQ(calls().Count("Handler::OnSigchainIdentityOrDeviceChanged"), 1u);
    EXPECT_EQ(calls().Last("Handler::OnSigchainIdentityOrDeviceChanged")->As<std::uint64_t>(), 3u);
    Restart();
    EXPECT_TRUE(inbox().HasDeviceReviewUnread(ctx()));

    inbox().Dismiss(ctx(), 3);
    EXPECT_FALSE(inbox().HasUnreads(ctx()));
  }
}

// Red team: after an unparsable record the host dismisses at an older seqno
// (a review it showed before the damage): the owed review stays; only a
// dismissal at the chain's current seqno clears it, and a record damaged
// again after that owes a review again.
TEST_F(LocalInboxTest, AnOwedReviewOutlivesAnOlderDismissalAndComesBackAfterNewDamage) {
  AppendThreeDevices();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    WriteRow("\xff\xff\xff");
    Restart();
    inbox().RegisterHandler(ctx(), &process_->service);
    inbox().FlushNotifications(ctx(), *MakeUser());
    inbox().Dismiss(ctx(), 2);
    EXPECT_TRUE(inbox().HasDeviceReviewUnread(ctx()));
    Restart();
    EXPECT_TRUE(inbox().HasDeviceReviewUnread(ctx()));
    inbox().Dismiss(ctx(), 3);
    EXPECT_FALSE(inbox().HasUnreads(ctx()));
  }
}

// A record that parses but owes a review no dismissal could reach, as
// another writer or damage in place may leave it: an item above the seqno
// seen, above the chain, or under a dismissal floor at or above it, or a
// review owed at seqno 0. The review stays owed across a restart, and the
// seqno the host is told, whether before the first flush or after it, is
// one its dismissal clears.
struct UnreachableReviewCase {
  const char* name;
  uint64_t item;
  uint64_t seen;
  uint64_t dismissed;
  bool flushed;
};

TEST_F(LocalInboxTest, AReviewNoDismissalCouldReachIsToldWhereItCanBeDismissed) {
  AppendThreeDevices();
  const client::SigchainInbox intact = inbox().GetInbox(ctx());
  const UnreachableReviewCase cases[] = {
      {"above the chain and the seqno seen", 1000, 3, 0, true},
      {"above the chain and the seqno seen, before a flush", 1000, 3, 0, false},
      {"above the chain, seen with it", 1000, 1000, 0, true},
      {"at the chain, under a floor above it", 3, 3, 1000, true},
      {"at the chain, under a floor above it, before a flush", 3, 3, 1000, false},
      {"at the chain, under a floor at it, before a flush", 3, 3, 3, false},
      {"owed at 0, nothing seen", 0, 0, 0, true},
      {"owed at 0, seen at the chain, under a floor", 0, 3, 3, true},
  };
  for (const UnreachableReviewCase& c : cases) {
    SCOPED_TRACE(c.name);
    client::SigchainInbox damaged = intact;
    damaged.mutable_identity_change_inbox(0)->mutable_seqno()->set_seqno(c.item);
    damaged.mutable_max_seqno_seen()->set_seqno(c.seen);
    damaged.mutable_max_seqno_dismissed()->set_seqno(c.dismissed);
    damaged.clear_handler_seqno_notified();
    WriteRow(damaged.SerializeAsString());
    std::optional<std::uint64_t> first_told;
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start == 0 ? "first start" : "after a restart");
      Restart();
      EXPECT_TRUE(inbox().HasDeviceReviewUnread(ctx()));
      inbox().RegisterHandler(ctx(), &process_->service);
      if (c.flushed) inbox().FlushNotifications(ctx(), *MakeUser());
      const auto told = calls().Last("Handler::OnSigchainIdentityOrDeviceChanged");
      ASSERT_TRUE(told.has_value());
      if (first_told) {
        EXPECT_EQ(told->As<std::uint64_t>(), *first_told);
      }
      first_told = told->As<std::uint64_t>();
    }
    EXPECT_NO_THROW(inbox().Dismiss(ctx(), *first_told));
    EXPECT_FALSE(inbox().HasUnreads(ctx())) << "the review stays for good";
    Restart();
    EXPECT_FALSE(inbox().HasUnreads(ctx()));
  }
}

// A record that saw beyond the chain this device verified and stored (as
// damage or another writer leaves it) is held to that chain: the links
// past it are observed when they arrive, so a device added there raises a
// review, each handler hears of it and of the new key, and the loads that
// follow are in step with the inbox, a handler that registers only then
// included. With no user record stored when the inbox loads, the next load
// of the chain (which stores the user, then shows the inbox every link from
// the root) holds it there, and the links it had seen raise nothing again.
struct SeenBeyondTheChainCase {
  const char* name;
  uint64_t seen;
  uint64_t told;
  uint64_t dismissed;
};

void PrintTo(const SeenBeyondTheChainCase& c, std::ostream* os) { *os << c.name; }

class LocalInboxSeenBeyondTheChainTest
    : public LocalInboxTest,
      public ::testing::WithParamInterface<std::tuple<SeenBeyondTheChainCase, bool>> {};

TEST_P(LocalInboxSeenBeyondTheChainTest, LinksPastTheStoredChainAreObserved) {
  const auto& [c, user_stored] = GetParam();
  // As a load stores the user it verified.
  const auto store_user = [&] {
    SigchainStorage(&process_->user.gctx).StoreUser(ctx(), UserID(kUid), state_);
  };
  Append(forger_.Root(first_, ForgePerUserKey(1)));
  Append(forger_.DeviceAdd(second_, ForgePerUserKey(2), "phone"));
  if (user_stored) store_user();
  client::SigchainInbox damaged = inbox().GetInbox(ctx());
  damaged.mutable_max_seqno_seen()->set_seqno(c.seen);
  (*damaged.mutable_handler_seqno_notified())[static_cast<std::uint32_t>(HandlerType::SERVICE)]
      .set_seqno(c.told);
  // A handler that registers only once the chain has grown past the record.
  (*damaged.mutable_handler_seqno_notified())[static_cast<std::uint32_t>(HandlerType::JXMAIL)]
      .set_seqno(c.seen);
  damaged.mutable_max_seqno_dismissed()->set_seqno(c.dismissed);
  WriteRow(damaged.SerializeAsString());
  Restart();
  EXPECT_EQ(inbox().GetMaxSeqnoSeen(ctx()), user_stored ? 2u : c.seen);
  inbox().RegisterHandler(ctx(), &process_->service);

  // A load of the chain as it stands.
  store_user();
  State replayed(Uid(kUid), true);
  PendingInboxLinks shown;
  for (const ForgedLink& link : links_) {
    shown.Add(link.link, replayed);
    user_builder::Builder::append_link_internal(replayed, link.link);
  }
  shown.ShowTo(ctx(), &process_->user.gctx);
  inbox().FlushNotifications(ctx(), *MakeUser());
  EXPECT_EQ(inbox().GetMaxSeqnoSeen(ctx()), 2u);
  EXPECT_THAT(ItemSeqnos(inbox().GetInbox(ctx())), IsEmpty());
  EXPECT_EQ(calls().Count("Handler::OnSigchainIdentityOrDeviceChanged"), 0u);

  Append(forger_.DeviceAdd(third_, ForgePerUserKey(3), "tablet"));
  store_user();
  EXPECT_THAT(ItemSeqnos(inbox().GetInbox(ctx())), ElementsAre(3u));
  inbox().FlushNotifications(ctx(), *MakeUser());
  ASSERT_EQ(calls().Count("Handler::OnSigchainIdentityOrDeviceChanged"), 1u);
  EXPECT_EQ(calls().Last("Handler::OnSigchainIdentityOrDeviceChanged")->As<std::uint64_t>(), 3u);
  ASSERT_TRUE(calls().Last("Handler::OnSigchainInboxNewPUK").has_value());
  EXPECT_EQ(LastKeysTold(), KeysOf(state_).SerializeAsString());
  const size_t keys_told = calls().Count("Handler::OnSigchainInboxNewPUK");
  inbox().RegisterHandler(ctx(), &process_->jxmail);
  ASSERT_EQ(calls().Count("Handler::OnSigchainInboxNewPUK"), keys_told + 1);
  EXPECT_EQ(calls().Last("Handler::OnSigchainInboxNewPUK")->ids,
            std::vector<std::string>{"JXMAIL"});
  Restart();
  EXPECT_TRUE(inbox().HasDeviceReviewUnread(ctx()));
  inbox().Dismiss(ctx(), 3);
  EXPECT_FALSE(inbox().HasDeviceReviewUnread(ctx()));
}

INSTANTIATE_TEST_SUITE_P(
    DamagedRecords, LocalInboxSeenBeyondTheChainTest,
    ::testing::Combine(::testing::Values(SeenBeyondTheChainCase{"SeenBeyond", 1000, 2, 0},
                                         SeenBeyondTheChainCase{"SeenAndToldBeyond", 1000, 1000, 0},
                                         SeenBeyondTheChainCase{"SeenAndDismissedBeyond", 1000, 2,
                                                                1000},
                                         SeenBeyondTheChainCase{"SeenJustPast", 3, 2, 0}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<SeenBeyondTheChainCase, bool>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_UserStored" : "_NoUserStored");
    });

// ---------------------------------------------------------------------------
// Dismissing.

struct DismissCase {
  std::vector<uint64_t> items;
  uint64_t dismiss;
  std::vector<uint64_t> left;
  const char* log;
};

TEST_F(LocalInboxTest, DismissErasesTheLeadingRunUpToTheFirstItemAbove) {
  const DismissCase cases[] = {
      {{3, 5, 9}, 7, {9}, "Erased 2 items from inbox_"},
      {{5, 3}, 4, {5, 3}, "Not erasing anything from inbox_"},
      {{3, 5}, 9, {}, "Erased 2 items from inbox_"},
      {{}, 9, {}, "Not erasing anything from inbox_"},
  };
  for (const DismissCase& c : cases) {
    SCOPED_TRACE(c.dismiss);
    client::SigchainInbox stored;
    for (const uint64_t s : c.items) {
      Item& item = *stored.add_identity_change_inbox();
      item.mutable_seqno()->set_seqno(s);
      item.set_item_type(Item::REVIEWNEEDED);
    }
    stored.mutable_max_seqno_seen()->set_seqno(9);
    WriteRow(stored.SerializeAsString());
    LocalSigchainInboxStorage storage(&process_->user.gctx);
    const size_t logged = Logged("Dismiss").size();
    storage.Dismiss(ctx(), c.dismiss);
    const client::SigchainInbox got = storage.GetInbox(ctx());
    EXPECT_EQ(ItemSeqnos(got), c.left);
    EXPECT_EQ(got.max_seqno_dismissed().seqno(), c.dismiss);
    const std::vector<std::string> lines = Logged("Dismiss");
    EXPECT_THAT(
        std::vector<std::string>(lines.begin() + gsl::narrow<std::ptrdiff_t>(logged), lines.end()),
        ::testing::Contains(c.log));
    EXPECT_EQ(Row(), got.SerializeAsString());
  }
}

TEST_F(LocalInboxTest, DismissBeyondWhatWasSeenOrAgainChangesNothing) {
  client::SigchainInbox stored;
  stored.mutable_max_seqno_seen()->set_seqno(9);
  WriteRow(stored.SerializeAsString());
  EXPECT_THAT(
      [&] { inbox().Dismiss(ctx(), 10); },
      ThrowsInternalError<ClientException>(
          1, 124, "Dismiss: Trying to dismiss inbox up to seqno: 10, but max seqno seen is: 9"));
  inbox().Dismiss(ctx(), 7);
  DeleteRow();
  inbox().Dismiss(ctx(), 7);
  inbox().Dismiss(ctx(), 6);
  EXPECT_EQ(Row(), std::nullopt);
  EXPECT_THAT(Logged("Dismiss"), ::testing::Contains("max_seqno_dismissed is 7, nothing to do"));
  EXPECT_EQ(inbox().GetMaxSeqnoDismissed(ctx()), 7u);
}

// A dismissal takes effect only once its record holds it: one whose write
// fails reaches the caller as an error and leaves the review owed in this
// process too, so that nothing saved after it (a shutdown, an escrow
// change, a flush) stores the dismissal the host was told had failed. The
// next one, once writes go through, clears it.
TEST_F(LocalInboxTest, ADismissalWhoseWriteFailsLeavesTheReviewOwed) {
  AppendThreeDevices();
  const std::string intact = *Row();
  const auto main = Context::NewMainThreadContext(Context::JB_SERVICE);
  client::EscrowInboxState escrow;
  escrow.mutable_designated_escrow_admin()->set_id("admin");
  const struct {
    const char* name;
    std::function<void()> then;
  } cases[] = {
      {"nothing", [] {}},
      {"a shutdown", [&] { inbox().Shutdown(main); }},
      {"an escrow change", [&] { inbox().ObserveEscrowAdmin(ctx(), escrow); }},
      {"a flush", [&] { inbox().FlushNotifications(ctx(), *MakeUser()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRow(intact);
    Restart();
    inbox().RegisterHandler(ctx(), &process_->service);
    inbox().FlushNotifications(ctx(), *MakeUser());
    {
      const KVRowWriteRefusal refused(process_->user.gctx, localstorage::KVStorePermanent,
                                      RowKey());
      EXPECT_ANY_THROW(inbox().Dismiss(ctx(), 3));
      EXPECT_TRUE(inbox().HasDeviceReviewUnread(ctx()));
      EXPECT_EQ(inbox().GetMaxSeqnoDismissed(ctx()), 0u);
    }
    c.then();
    EXPECT_TRUE(inbox().HasDeviceReviewUnread(ctx()));
    Restart();
    EXPECT_TRUE(inbox().HasDeviceReviewUnread(ctx()));
    inbox().Dismiss(ctx(), 3);
    EXPECT_FALSE(inbox().HasDeviceReviewUnread(ctx()));
  }
}

// Every review owed reaches the host in the process that owes it: a
// handler is told the first one, and each dismissal tells the first one it
// left, whether it lies further on or out of order behind the one
// dismissed. Dismissing what it is told clears the inbox.
TEST_F(LocalInboxTest, EachDismissalTellsTheNextReviewOwed) {
  const struct {
    std::vector<uint64_t> items;
    std::vector<uint64_t> told;
  } cases[] = {
      {{3, 5}, {3, 5}},
      {{5, 3}, {5}},
      {{3, 9, 5}, {3, 9}},
      {{2, 4, 6}, {2, 4, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.items));
    client::SigchainInbox stored;
    for (const uint64_t s : c.items) {
      Item& item = *stored.add_identity_change_inbox();
      item.mutable_seqno()->set_seqno(s);
      item.set_item_type(Item::REVIEWNEEDED);
    }
    stored.mutable_max_seqno_seen()->set_seqno(9);
    WriteRow(stored.SerializeAsString());
    Restart();
    inbox().RegisterHandler(ctx(), &process_->service);
    inbox().RegisterHandler(ctx(), &process_->jxmail);
    std::vector<uint64_t> told;
    for (size_t dismissed = 0; dismissed < 2 * c.items.size(); ++dismissed) {
      const std::vector<RecordedCall> calls_now =
          calls().Calls("Handler::OnSigchainIdentityOrDeviceChanged");
      ASSERT_EQ(calls_now.size() % 2, 0u);
      if (calls_now.size() / 2 == told.size()) break;
      told.push_back(calls_now.back().As<uint64_t>());
      inbox().Dismiss(ctx(), told.back());
    }
    EXPECT_EQ(told, c.told);
    EXPECT_FALSE(inbox().HasUnreads(ctx()));
  }
}

// ---------------------------------------------------------------------------
// Handlers.

TEST_F(LocalInboxTest, HandlersAreToldEachKeyAndApprovalOncePerSeqno) {
  RootSelfAddApprove();
  // Registered before any flush: the keys are those of the chain as
  // observed, not an older generation's.
  inbox().RegisterHandler(ctx(), &process_->service);
  ASSERT_EQ(calls().Count("Handler::OnSigchainInboxNewPUK"), 1u);
  EXPECT_EQ(LastKeysTold(), KeysOf(state_).SerializeAsString());
  ASSERT_EQ(calls().Count("Handler::OnSigchainInboxDeviceApproved"), 1u);
  EXPECT_EQ(
      calls().Last("Handler::OnSigchainInboxDeviceApproved")->As<RecordedDeviceApproval>().seqno,
      3u);

  const std::unique_ptr<User> user = MakeUser();
  inbox().FlushNotifications(ctx(), *user);
  inbox().RegisterHandler(ctx(), &process_->jxmail);
  inbox().FlushNotifications(ctx(), *user);
  EXPECT_EQ(calls().Count("Handler::OnSigchainInboxNewPUK"), 2u);
  EXPECT_EQ(calls().Count("Handler::OnSigchainInboxDeviceApproved"), 2u);
  EXPECT_EQ(calls().Count("Handler::OnSigchainIdentityOrDeviceChanged"), 0u);

  // Saved by the flush: a restart tells neither again.
  Restart();
  inbox().RegisterHandler(ctx(), &process_->service);
  inbox().RegisterHandler(ctx(), &process_->jxmail);
  inbox().FlushNotifications(ctx(), *MakeUser());
  EXPECT_THAT(calls().Ops(), IsEmpty());

  // A new key is told to both, with the new generation's keys.
  Append(forger_.PukRotate(second_, ForgePerUserKey(4)));
  inbox().FlushNotifications(ctx(), *MakeUser());
  const std::vector<RecordedCall> told = calls().Calls("Handler::OnSigchainInboxNewPUK");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].ids, std::vector<std::string>{"SERVICE"});
  EXPECT_EQ(told[1].ids, std::vector<std::string>{"JXMAIL"});
  EXPECT_EQ(told[1].As<client::UserKeysAtSeqno>().SerializeAsString(),
            MakeUser()->ToUserKeysAtSeqno().SerializeAsString());
}

TEST_F(LocalInboxTest, IdentityChangesAndEscrowAreToldOncePerProcess) {
  RootSelfAddApprove();
  Append(forger_.DeviceAdd(third_, ForgePerUserKey(3), "tablet"));
  Append(forger_.EmailChange({"new@example.com"}));
  inbox().RegisterHandler(ctx(), &process_->service);
  inbox().FlushNotifications(ctx(), *MakeUser());
  ASSERT_EQ(calls().Count("Handler::OnSigchainIdentityOrDeviceChanged"), 1u);
  EXPECT_EQ(calls().Last("Handler::OnSigchainIdentityOrDeviceChanged")->As<uint64_t>(), 4u);

  client::EscrowInboxState escrow;
  escrow.mutable_seqno()->set_seqno(5);
  escrow.mutable_designated_escrow_admin()->set_id("admin");
  inbox().ObserveEscrowAdmin(ctx(), escrow);
  inbox().FlushNotifications(ctx(), *MakeUser());
  inbox().FlushNotifications(ctx(), *MakeUser());
  EXPECT_EQ(calls().Count("Handler::OnSigchainInboxRequestEscrowConsent"), 1u);
  escrow.mutable_designated_escrow_admin()->set_id("other admin");
  inbox().ObserveEscrowAdmin(ctx(), escrow);
  inbox().FlushNotifications(ctx(), *MakeUser());
  EXPECT_EQ(calls().Count("Handler::OnSigchainInboxRequestEscrowConsent"), 2u);
  EXPECT_EQ(calls().Count("Handler::OnSigchainIdentityOrDeviceChanged"), 1u);

  // The marks are not stored: the next process tells each once more.
  Restart();
  inbox().RegisterHandler(ctx(), &process_->service);
  inbox().FlushNotifications(ctx(), *MakeUser());
  EXPECT_THAT(calls().Ops(), ElementsAre("Handler::OnSigchainIdentityOrDeviceChanged",
                                         "Handler::OnSigchainInboxRequestEscrowConsent"));

  inbox().ObserveEscrowAdmin(ctx(), std::nullopt);
  EXPECT_FALSE(inbox().GetInbox(ctx()).has_escrow_inbox());
}

// What a flush drops goes in one write, and only once its record holds it:
// a flush whose write fails reaches the caller as an error and leaves the
// inbox as the record has it, in this process too.
TEST_F(LocalInboxTest, FlushDropsWhatThisDeviceCannotUse) {
  Append(forger_.Root(first_, ForgePerUserKey(1)));
  Append(forger_.DeviceAdd(third_, ForgePerUserKey(3), "tablet"));
  ASSERT_THAT(ItemSeqnos(inbox().GetInbox(ctx())), ElementsAre(2u));
  const std::unique_ptr<User> off_chain = MakeUser();
  const User keyless(&process_->user.gctx, std::make_unique<State>(BareState(2)));
  const struct {
    const char* name;
    const User* user;
    std::function<bool(const client::SigchainInbox&)> dropped;
  } cases[] = {
      // This device is not on the chain: nothing to review.
      {"the reviews of a device not on the chain", off_chain.get(),
       [](const client::SigchainInbox& got) { return got.identity_change_inbox().empty(); }},
      // A user without keys: the key entry goes, with a warning.
      {"the key entry of a user without keys", &keyless,
       [](const client::SigchainInbox& got) { return !got.has_puk_inbox(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = inbox().GetInbox(ctx()).SerializeAsString();
    ASSERT_FALSE(c.dropped(inbox().GetInbox(ctx())));
    {
      const KVRowWriteRefusal refused(process_->user.gctx, localstorage::KVStorePermanent,
                                      RowKey());
      EXPECT_ANY_THROW(inbox().FlushNotifications(ctx(), *c.user));
    }
    EXPECT_EQ(inbox().GetInbox(ctx()).SerializeAsString(), before);
    EXPECT_EQ(Row(), before);
    {
      const KVRowWriteCount writes(process_->user.gctx, localstorage::KVStorePermanent, RowKey());
      inbox().FlushNotifications(ctx(), *c.user);
      EXPECT_EQ(writes.Count(), 1u);
    }
    EXPECT_TRUE(c.dropped(inbox().GetInbox(ctx())));
    EXPECT_EQ(Row(), inbox().GetInbox(ctx()).SerializeAsString());
  }
  EXPECT_THAT(Logged("preparePUKRotateNotification"),
              ::testing::Contains(HasSubstr("Unable to prepare PUK rotation notify: ")));
}

TEST_F(LocalInboxTest, HandlerRegistrationRules) {
  inbox().RegisterHandler(ctx(), &process_->jxmail);
  RecordingInboxHandler second_jxmail(&calls(), HandlerType::JXMAIL);
  EXPECT_THAT([&] { inbox().RegisterHandler(ctx(), &second_jxmail); },
              ThrowsInternalError<ClientException>(
                  1, 124, "RegisterHandler: duplicate SigchainInbox handler with type: JXMAIL"));
  const auto main = Context::NewMainThreadContext(Context::JB_SERVICE);
  RecordingInboxHandler voicemail(&calls(), HandlerType::VOICEMAIL);
  EXPECT_THAT(
      [&] { inbox().DeregisterHandler(main, &voicemail); },
      ThrowsInternalError<ClientException>(
          1, 124,
          "DeregisterHandler: SigchainInbox handler with type: VOICEMAIL was not registered"));
  // Whichever handler holds the type goes.
  inbox().DeregisterHandler(main, &second_jxmail);
  inbox().RegisterHandler(ctx(), &second_jxmail);

  EXPECT_THAT(
      [&] { inbox().RegisterHandler(main, &voicemail); },
      ThrowsInternalError<InternalError>(1, 65, HasSubstr("must be called from a worker thread")));
  EXPECT_THAT(
      [&] { inbox().DeregisterHandler(ctx(), &second_jxmail); },
      ThrowsInternalError<InternalError>(1, 64, HasSubstr("must be called from the main thread")));
  EXPECT_THAT(
      [&] { inbox().Shutdown(ctx()); },
      ThrowsInternalError<InternalError>(1, 64, HasSubstr("must be called from the main thread")));
}

TEST_F(LocalInboxTest, ShutdownSavesAndRefusesHandlers) {
  const auto main = Context::NewMainThreadContext(Context::JB_SERVICE);
  // Never loaded: nothing saved and handlers still welcome.
  inbox().Shutdown(main);
  EXPECT_EQ(Row(), std::nullopt);
  inbox().RegisterHandler(ctx(), &process_->service);

  Append(forger_.Root(first_, ForgePerUserKey(1)));
  DeleteRow();
  inbox().Shutdown(main);
  const std::optional<std::string> saved = Row();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(inbox().GetInbox(ctx()).SerializeAsString(), *saved);
  EXPECT_THAT([&] { inbox().RegisterHandler(ctx(), &process_->jxmail); },
              ThrowsInternalError<ClientException>(1, 124, "RegisterHandler: shutdown"));
  EXPECT_THAT([&] { inbox().DeregisterHandler(main, &process_->service); },
              ThrowsInternalError<ClientException>(1, 124, "DeregisterHandler: shutdown"));
  inbox().Shutdown(main);
}

// ---------------------------------------------------------------------------
// Stops and restarts. Each load observes its links before the user record
// is stored and flushes after; a stop anywhere then a restart records each
// item once and tells each new key once, with the keys of the chain's tail.

TEST_F(LocalInboxTest, StopAfterObservingThenRestartRecordsAndTellsOnce) {
  RootSelfAddApprove();
  Append(forger_.DeviceAdd(third_, ForgePerUserKey(3), "tablet"));
  const client::UserKeysAtSeqno keys_at_4 = KeysOf(state_);
  // The next link fails: the load stops before storing the user or
  // flushing.
  ForgeSwitches tampered;
  tampered.tamper_body = true;
  State partial = state_;
  EXPECT_ANY_THROW(Feed(partial, forger_.Forge(forger_.Rename(second_, "phone 2", 1), tampered)));

  // The next process starts from scratch: every link is verified again.
  Restart();
  inbox().RegisterHandler(ctx(), &process_->service);
  State again(Uid(kUid), true);
  for (const ForgedLink& link : links_) Feed(again, link);
  Append(forger_.Rename(second_, "phone 2", 1));
  inbox().FlushNotifications(ctx(), *MakeUser());
  EXPECT_THAT(ItemSeqnos(inbox().GetInbox(ctx())), ElementsAre(4u));
  EXPECT_THAT(calls().Ops(), ElementsAre("Handler::OnSigchainInboxNewPUK",
                                         "Handler::OnSigchainInboxDeviceApproved",
                                         "Handler::OnSigchainIdentityOrDeviceChanged"));
  EXPECT_EQ(LastKeysTold(), keys_at_4.SerializeAsString());
  EXPECT_EQ(calls().Last("Handler::OnSigchainIdentityOrDeviceChanged")->As<uint64_t>(), 4u);

  // A stop after the user record was stored but before the flush: the next
  // load verifies nothing new and its flush tells what was left.
  Append(forger_.Approve(first_, ForgePerUserKey(5)));
  Restart();
  inbox().FlushNotifications(ctx(), *MakeUser());
  inbox().RegisterHandler(ctx(), &process_->service);
  inbox().FlushNotifications(ctx(), *MakeUser());
  EXPECT_EQ(calls().Count("Handler::OnSigchainInboxNewPUK"), 1u);
  EXPECT_EQ(LastKeysTold(), KeysOf(state_).SerializeAsString());
  EXPECT_EQ(calls().Count("Handler::OnSigchainInboxDeviceApproved"), 0u);
  EXPECT_THAT(ItemSeqnos(inbox().GetInbox(ctx())), ElementsAre(4u));
}

// ---------------------------------------------------------------------------
// Threads: every operation holds the one lock.

using LocalInboxThreadsTest = LocalInboxTest;

TEST_F(LocalInboxThreadsTest, ConcurrentOperationsSeeOneInbox) {
  constexpr uint64_t kLinks = 40;
  std::vector<State> states;
  for (uint64_t s = 1; s <= kLinks; ++s) states.push_back(BareState(s));
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (const State& state : states) inbox().ObserveLink(ctx(), LinkOfType(9), state);
    });
  }
  threads.emplace_back([&] {
    uint64_t last = 0;
    while (!done) {
      const uint64_t seen = inbox().GetMaxSeqnoSeen(ctx());
      EXPECT_GE(seen, last);
      last = seen;
    }
  });
  threads.emplace_back([&] {
    while (!done) {
      const uint64_t seen = inbox().GetMaxSeqnoSeen(ctx());
      if (seen > 0) inbox().Dismiss(ctx(), seen);
    }
  });
  threads[0].join();
  threads[1].join();
  done = true;
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(inbox().GetMaxSeqnoSeen(ctx()), kLinks);
  Restart();
  EXPECT_EQ(inbox().GetMaxSeqnoSeen(ctx()), kLinks);
}

}  // namespace
}  // namespace jexobase::testing
