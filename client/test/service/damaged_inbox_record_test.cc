// Red team: the inbox record this device keeps is left damaged, by an older
// release or another writer, and the library starts again over it. Every
// gate a review closes stays closed, the approval prompt and the backup-key
// and lockdown check alike, until the user reviews the chain as it now is.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/device_type.h"
#include "runtime/db_test_support.h"
#include "service/own_user.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "support/device_process.h"
#include "support/fake_chain_storage.h"
#include "support/fake_key_server.h"
#include "support/long_run_rounds.h"
#include "support/stored_inbox_record.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

using testing::DeviceProcess;
using testing::TempDir;

const std::string kUid = "alice";

class DamagedInboxRecordTest : public ::testing::Test {
 protected:
  DamagedInboxRecordTest() {
    store_.SetServeSwitches({false, false, 0, /*serve_posted_boxes=*/true});
    b_.emplace(server_, b_identity_);
  }

  // B stops without a further save and starts again over the same file.
  void RestartB() {
    b_.reset();
    b_.emplace(server_, b_identity_);
  }

  std::size_t Prompts() { return b_->user().app.log().Calls("OnApprovalModal").size(); }
  bool ReviewPending(const User& user) { return ReviewIsPending(b_->ctx(), b_->user().gctx, user); }

  testing::FakeKeyServer server_;
  testing::FakeChainStorage& store_ = server_.StoreChains();
  TempDir a_dir_, b_dir_, c_dir_;
  DeviceProcess a_{server_, testing::MakeDeviceIdentity(kUid, '\x01', a_dir_.str())};
  testing::DeviceIdentity b_identity_ = testing::MakeDeviceIdentity(kUid, '\x02', b_dir_.str());
  std::optional<DeviceProcess> b_;
  DeviceProcess c_{server_, testing::MakeDeviceIdentity(kUid, '\x03', c_dir_.str())};
};

// A third device joins and the laptop approves it, so that only B's own
// review is owed. The record is damaged while that review is owed, or
// after B made it; either way B starts again owing a review.
TEST_F(DamagedInboxRecordTest, EveryGateWaitsForAReviewOfTheChainAsItIsNow) {
  a_.PostRoot(store_, "laptop");
  b_->LoadOwn()->PostDeviceAdd(b_->ctx(), {"phone", DeviceType::PHONE}, {});
  a_.LoadOwn()->PostDeviceApprove(a_.ctx(), {});
  c_.LoadOwn()->PostDeviceAdd(c_.ctx(), {"tablet", DeviceType::TABLET}, {});
  a_.LoadOwn()->PostDeviceApprove(a_.ctx(), {});
  const std::shared_ptr<const User> owed = b_->LoadOwn();
  ASSERT_TRUE(owed->IsStable(b_->device_id()));
  ASSERT_TRUE(ReviewPending(*owed));
  const std::uint64_t seqno = owed->GetSeqno();
  const std::string owing = *testing::ReadInboxRecord(&b_->user().gctx, b_->ctx());
  b_->inbox().Dismiss(b_->ctx(), seqno);
  ASSERT_FALSE(ReviewPending(*owed));
  const std::string reviewed = *testing::ReadInboxRecord(&b_->user().gctx, b_->ctx());

  struct Row {
    const char* when;
    std::string intact;
  };
  for (const Row& row : {Row{"while a review is owed", owing}, Row{"after the review", reviewed}}) {
    for (const std::string& damaged : testing::DamagedInboxRecords(row.intact)) {
      SCOPED_TRACE(std::string(row.when) + ", " + std::to_string(damaged.size()) + " bytes");
      client::SigchainInbox parsed;
      ASSERT_FALSE(parsed.ParseFromString(damaged)) << "still a record";
      testing::WriteInboxRecord(&b_->user().gctx, b_->ctx(), damaged);
      RestartB();
      EXPECT_TRUE(b_->inbox().HasUnreads(b_->ctx()));

      const std::size_t prompts = Prompts();
      std::shared_ptr<const User> loaded = b_->LoadOwn();
      b_->Heartbeat();
      EXPECT_EQ(Prompts(), prompts + 1) << "no approval prompt";
      EXPECT_TRUE(ReviewPending(*loaded)) << "backup keys and lockdown need no review";
      // Across another restart the review is still owed.
      RestartB();
      loaded = b_->LoadOwn();
      b_->Heartbeat();
      EXPECT_EQ(Prompts(), 1u) << "no approval prompt after another restart";
      EXPECT_TRUE(ReviewPending(*loaded));

      b_->inbox().Dismiss(b_->ctx(), loaded->GetSeqno());
      EXPECT_FALSE(ReviewPending(*loaded));
      const std::size_t reviewed_prompts = Prompts();
      b_->LoadOwn();
      b_->Heartbeat();
      EXPECT_EQ(Prompts(), reviewed_prompts);
    }
  }
}

// N and 4N cycles of a damaged record, a restart, a prompt and a review:
// each cycle prompts once and ends reviewed, and the record, the database
// file, the threads and the open files come back to what one cycle leaves.
TEST_F(DamagedInboxRecordTest, RepeatedDamageRestartAndReviewComeBackToWhereTheyStarted) {
  a_.PostRoot(store_, "laptop");
  b_->LoadOwn()->PostDeviceAdd(b_->ctx(), {"phone", DeviceType::PHONE}, {});
  a_.LoadOwn()->PostDeviceApprove(a_.ctx(), {});
  c_.LoadOwn()->PostDeviceAdd(c_.ctx(), {"tablet", DeviceType::TABLET}, {});
  a_.LoadOwn()->PostDeviceApprove(a_.ctx(), {});
  const auto cycle = [this](std::size_t i) {
    const std::string intact = *testing::ReadInboxRecord(&b_->user().gctx, b_->ctx());
    testing::WriteInboxRecord(&b_->user().gctx, b_->ctx(),
                              testing::DamagedInboxRecords(intact).back());
    RestartB();
    const std::shared_ptr<const User> loaded = b_->LoadOwn();
    b_->Heartbeat();
    ASSERT_EQ(Prompts(), 1u) << "cycle " << i;
    ASSERT_TRUE(ReviewPending(*loaded)) << "cycle " << i;
    b_->inbox().Dismiss(b_->ctx(), loaded->GetSeqno());
    ASSERT_FALSE(b_->inbox().HasUnreads(b_->ctx())) << "cycle " << i;
  };
  const auto file_size = [this] {
    std::uintmax_t size = 0;
    for (const auto& entry : std::filesystem::directory_iterator(b_dir_.str())) {
      if (entry.is_regular_file()) size += entry.file_size();
    }
    return size;
  };
  constexpr std::size_t kN = 2;
  ASSERT_NO_FATAL_FAILURE(cycle(0));
  const std::string after_one = *testing::ReadInboxRecord(&b_->user().gctx, b_->ctx());
  const std::size_t threads = testing::ThreadCount();
  const std::size_t files = testing::OpenDescriptorCount();
  // The database file may grow to its working size over the first batch;
  // after that it must stay there.
  std::optional<std::uintmax_t> size;
  testing::RunNThen4NRounds(kN, cycle, [&](std::size_t) {
    EXPECT_EQ(*testing::ReadInboxRecord(&b_->user().gctx, b_->ctx()), after_one);
    EXPECT_EQ(testing::ThreadCount(), threads);
    EXPECT_EQ(testing::OpenDescriptorCount(), files);
    if (size) {
      EXPECT_EQ(file_size(), *size);
    }
    size = file_size();
  });
}

}  // namespace
}  // namespace jexobase
