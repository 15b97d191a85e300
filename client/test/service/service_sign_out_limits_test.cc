// A sign-out that the host takes the service down behind, where its
// deletions or its worker do not get to run in the usual order: while the
// host is still reached, it hears of the sign-out either as done, once no
// record of the device key is left, or as a failure; never nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/protocol_constants.h"
#include "devicekeys/unconfirmed_device_posts.h"
#include "runtime/global_context.h"
#include "runtime/secret_store_tasks.h"
#include "service/service.h"
#include "support/service_test_host.h"

namespace jexobase {
namespace {

using ::testing::HasSubstr;
using testing::ServiceTestHost;

const std::string kDeviceKeyRecordPrefix = kSSKDeviceKeyPhase2 + ":";

class ServiceSignOutLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.RecordLines();
    ASSERT_TRUE(host.InitAndSignIn());
  }

  std::vector<std::string> DeviceKeyRecords() const {
    std::vector<std::string> records;
    for (const std::string& key : host.secrets().Keys()) {
      if (key.find(kDeviceKeyRecordPrefix) != std::string::npos) records.push_back(key);
    }
    return records;
  }

  std::size_t SignOutFailures() const {
    std::size_t failures = 0;
    for (const ErrorDesc& error : host.app().Errors()) {
      if (error.get_error_msg().find("OnLogoutAndDeprovisionTask failed") != std::string::npos) {
        ++failures;
      }
    }
    return failures;
  }

  // What the host was told of the sign-out once Uninit returned: done only
  // with no record left, else failed, and one of the two exactly once.
  void ExpectTheHostHeardOfTheSignOut() {
    const std::size_t done = host.app().log().Count("OnLogoutAndDeprovision");
    const std::size_t failed = SignOutFailures();
    EXPECT_EQ(done + failed, 1u) << "told done " << done << " times, failed " << failed << " times";
    if (done != 0) {
      EXPECT_TRUE(DeviceKeyRecords().empty()) << "told done while a record is still stored";
    }
  }

  mutable ServiceTestHost host;
  const std::shared_ptr<Context> main_ctx = Context::NewMainThreadContext(Context::JB_SERVICE);
};

// The sign-out comes while a write of one of the device key's records is
// still queued: its deletion waits behind that write, which Shutdown's flush
// drops (a write is not flushed), and the deletion with it.
TEST_F(ServiceSignOutLimitsTest, ADeletionDroppedBehindAQueuedWriteOfItsRecordIsToldAsAFailure) {
  const std::vector<std::string> records = DeviceKeyRecords();
  ASSERT_FALSE(records.empty());
  UnconfirmedDevicePosts posts;
  posts.Queue(main_ctx, *host.impl().GetGCtx()->GetManager(), records.front(),
              std::make_unique<SecretStoreSetTask>(records.front(), std::vector<uint8_t>{7}),
              nullptr);

  host.impl().GetGCtx()->OnLogoutAndDeprovision(main_ctx);
  host.service().Uninit();

  ExpectTheHostHeardOfTheSignOut();
}

// The same with the write awaited, as a worker's write of a rotated key is:
// Uninit fails the awaited tasks before it stops the pools, and drops the
// deletion waiting behind the write with it, whether or not the sign-out's
// worker has set its notice behind the deletions yet. Either order is sound
// only if the host still hears of the sign-out.
TEST_F(ServiceSignOutLimitsTest, ADeletionDroppedBehindAnAwaitedWriteOfItsRecordIsToldAsAFailure) {
  const std::vector<std::string> records = DeviceKeyRecords();
  ASSERT_FALSE(records.empty());
  auto write = std::make_unique<SecretStoreSetTask>(records.front(), std::vector<uint8_t>{7});
  std::future<void> written = write->SetupOnTaskHandled();
  UnconfirmedDevicePosts posts;
  posts.Queue(main_ctx, *host.impl().GetGCtx()->GetManager(), records.front(), std::move(write),
              nullptr);

  host.impl().GetGCtx()->OnLogoutAndDeprovision(main_ctx);
  host.service().Uninit();

  EXPECT_THROW(written.get(), std::future_error);
  ExpectTheHostHeardOfTheSignOut();
}

// No Heartbeat between the sign-out and Uninit: its worker is drained by
// the pools' stop, after which the notice can only go out in the flush.
TEST_F(ServiceSignOutLimitsTest, ASignOutUninitFollowsAtOnceIsToldOnce) {
  host.impl().GetGCtx()->OnLogoutAndDeprovision(main_ctx);
  host.service().Uninit();

  ExpectTheHostHeardOfTheSignOut();
  EXPECT_TRUE(DeviceKeyRecords().empty());
}

// Rounds of a sign-in and a sign-out that Uninit follows at once, every other
// one behind an awaited write of a record: each round leaves nothing of the
// device key behind, in the store or in the process's posts, and is heard
// once; N rounds and 4N end alike.
class ServiceSignOutRoundsTest : public ServiceSignOutLimitsTest,
                                 public ::testing::WithParamInterface<int> {};

TEST_P(ServiceSignOutRoundsTest, EachRoundGivesBackWhatItTook) {
  const ProcessDevicePosts& process = ProcessDevicePosts::OfThisProcess();
  host.service().Uninit();
  std::size_t names_kept = 0;
  for (int round = 0; round < GetParam(); ++round) {
    host.RecordLines();
    ASSERT_TRUE(host.InitAndSignIn()) << "round " << round;
    const std::vector<std::string> records = DeviceKeyRecords();
    ASSERT_FALSE(records.empty());
    UnconfirmedDevicePosts posts;
    if (round % 2 == 1) {
      auto write = std::make_unique<SecretStoreSetTask>(records.front(), std::vector<uint8_t>{7});
      (void)write->SetupOnTaskHandled();
      posts.Queue(main_ctx, *host.impl().GetGCtx()->GetManager(), records.front(), std::move(write),
                  nullptr);
    }
    host.impl().GetGCtx()->OnLogoutAndDeprovision(main_ctx);
    host.service().Uninit();
    EXPECT_TRUE(DeviceKeyRecords().empty()) << "round " << round;
    EXPECT_EQ(process.TasksHeldBack(), 0u) << "round " << round;
    if (round == 0) names_kept = process.NamesKept();
  }
  EXPECT_EQ(process.NamesKept(), names_kept);
  EXPECT_EQ(host.app().log().Count("OnLogoutAndDeprovision"), std::size_t(GetParam()));
  EXPECT_EQ(SignOutFailures(), 0u);
}

INSTANTIATE_TEST_SUITE_P(NAndFourN, ServiceSignOutRoundsTest, ::testing::Values(3, 12));

}  // namespace
}  // namespace jexobase
