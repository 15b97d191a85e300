// Red team: the review owed since an inbox record stopped parsing. Only a
// review of the chain as it is dismisses it; a replay of the chain's links
// re-derives what is pending; and damaging the record and reviewing again,
// N and 4N times, brings the record back to what one cycle leaves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/sigchains.pb.h"
#include "sigchain/local_inbox_fixture.h"
#include "support/long_run_rounds.h"

namespace jexobase::testing {
namespace {

class UnparsableInboxCyclesTest : public ::testing::Test, protected LocalInboxFixture {
 protected:
  // Alice's chain: root by the first device, this one added, then a third
  // device added, which this device has to review.
  void ChainOwingAReview() {
    Append(forger_.Root(first_, ForgePerUserKey(1)));
    Append(forger_.DeviceAdd(second_, ForgePerUserKey(2), "phone"));
    Append(forger_.DeviceAdd(third_, ForgePerUserKey(3), "tablet"));
  }

  // The record short of its last byte, then a restart.
  void DamageAndRestart() {
    const std::string intact = *Row();
    WriteRow(intact.substr(0, intact.size() - 1));
    Restart();
  }

  void FlushAndReview() {
    inbox().RegisterHandler(ctx(), &process_->service);
    inbox().FlushNotifications(ctx(), *MakeUser());
    inbox().Dismiss(ctx(), state_.GetSeqno());
  }
};

// Before any flush the owed review sits at seqno 0: dismissing 0 there, or
// a dismissal refused as beyond what was seen, leaves it owed.
TEST_F(UnparsableInboxCyclesTest, NoDismissalBeforeTheFlushClearsTheOwedReview) {
  ChainOwingAReview();
  DamageAndRestart();
  inbox().Dismiss(ctx(), 0);
  EXPECT_TRUE(inbox().HasDeviceReviewUnread(ctx()));
  EXPECT_ANY_THROW(inbox().Dismiss(ctx(), 3));
  EXPECT_TRUE(inbox().HasDeviceReviewUnread(ctx()));
  Restart();
  EXPECT_TRUE(inbox().HasDeviceReviewUnread(ctx()));
}

// A loader that feeds the whole chain again after the record was lost passes
// this device's own add (which clears what was pending before it): the
// third device's add after it is owed again.
TEST_F(UnparsableInboxCyclesTest, AReplayOfTheChainLeavesTheReviewOwed) {
  ChainOwingAReview();
  DamageAndRestart();
  user_sigchain::State replayed{Uid(kUid), true};
  for (const ForgedLink& link : links_) Feed(replayed, link);
  EXPECT_TRUE(inbox().HasDeviceReviewUnread(ctx()));
  inbox().RegisterHandler(ctx(), &process_->service);
  inbox().FlushNotifications(ctx(), *MakeUser());
  EXPECT_TRUE(inbox().HasDeviceReviewUnread(ctx()));
  inbox().Dismiss(ctx(), 3);
  EXPECT_FALSE(inbox().HasUnreads(ctx()));
}

// Records another writer leaves that parse: a review owed (at seqno 0, as a
// damaged record loads, or above the chain) with a dismissal floor or a
// seqno no dismissal can pass. Each still owes its review after a flush, and
// a review of the chain as it is (a dismissal at its seqno) clears it; none
// keeps keys, backup keys and lockdown waiting for good.
TEST_F(UnparsableInboxCyclesTest, AReviewOfTheChainAsItIsClearsWhatAnotherWriterLeft) {
  ChainOwingAReview();
  struct Row {
    std::string name;
    uint64_t item_seqno;
    uint64_t dismissed;
  };
  const std::vector<Row> rows{
      {"owed at 0, dismissed above the chain", 0, 1000},
      {"owed above the chain", 1000, 0},
      {"owed at 0, dismissed at the chain's seqno", 0, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    client::SigchainInbox left;
    auto& item = *left.add_identity_change_inbox();
    item.mutable_seqno()->set_seqno(row.item_seqno);
    item.set_item_type(client::SigchainInboxItem::REVIEWNEEDED);
    left.mutable_max_seqno_dismissed()->set_seqno(row.dismissed);
    WriteRow(left.SerializeAsString());
    Restart();
    inbox().RegisterHandler(ctx(), &process_->service);
    inbox().FlushNotifications(ctx(), *MakeUser());
    EXPECT_TRUE(inbox().HasDeviceReviewUnread(ctx()));
    try {
      inbox().Dismiss(ctx(), state_.GetSeqno());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the review was refused: " << e.what();
    }
    EXPECT_FALSE(inbox().HasUnreads(ctx())) << "a review owed for good";
  }
}

// A review owed above the flushing chain but within what the inbox has seen
// may stand for a link a later load observed: it stays where it is, and a
// review of the older chain does not clear it.
TEST_F(UnparsableInboxCyclesTest, AReviewWithinWhatWasSeenStaysAboveAnOlderChain) {
  ChainOwingAReview();
  client::SigchainInbox left;
  auto& item = *left.add_identity_change_inbox();
  item.mutable_seqno()->set_seqno(5);
  item.set_item_type(client::SigchainInboxItem::REVIEWNEEDED);
  left.mutable_max_seqno_seen()->set_seqno(5);
  WriteRow(left.SerializeAsString());
  Restart();
  inbox().RegisterHandler(ctx(), &process_->service);
  inbox().FlushNotifications(ctx(), *MakeUser());
  inbox().Dismiss(ctx(), state_.GetSeqno());
  EXPECT_TRUE(inbox().HasDeviceReviewUnread(ctx()));
}

// N and 4N cycles of a damaged record, a restart and a review: the record
// comes back to what one cycle leaves, and nothing stays unread.
TEST_F(UnparsableInboxCyclesTest, RepeatedDamageAndReviewComeBackToOneRecord) {
  ChainOwingAReview();
  const auto cycle = [this](std::size_t) {
    DamageAndRestart();
    ASSERT_TRUE(inbox().HasDeviceReviewUnread(ctx()));
    FlushAndReview();
    ASSERT_FALSE(inbox().HasUnreads(ctx()));
  };
  constexpr std::size_t kN = 2;
  ASSERT_NO_FATAL_FAILURE(cycle(0));
  const std::string after_one = *Row();
  testing::RunNThen4NRounds(kN, cycle, [&](std::size_t) { EXPECT_EQ(*Row(), after_one); });
  if (HasFatalFailure()) return;
  Restart();
  EXPECT_FALSE(inbox().HasUnreads(ctx()));
}

}  // namespace
}  // namespace jexobase::testing
