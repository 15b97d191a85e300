// The host's notice of a sign-out when the service is taken down while the
// sign-out's deletions are still held back behind another host object's run
// of a device-key task: however the sign-out and the take-down come (twice
// in a row, Uninit on a second host thread, Uninit again from inside the
// failure's own callback, Uninit on a pool's thread carried out by the
// host's next call), each sign-out reaches the host once, as a failure, and
// none as done while a record is stored.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/library_thread.h"
#include "core/protocol_constants.h"
#include "core/reaper.h"
#include "core/take_down_budget.h"
#include "devicekeys/unconfirmed_device_posts.h"
#include "runtime/global_context.h"
#include "service/service.h"
#include "support/heartbeat_pump.h"
#include "support/held_device_post_run.h"
#include "support/service_test_host.h"
#include "support/take_down_spender.h"
#include "support/wait_for_cancel.h"

namespace jexobase {
namespace {

using testing::ServiceTestHost;

// A signed-in service host, and what the host heard of its sign-outs.
template <typename Row>
class SignOutNoticeTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    host.RecordLines();
    ASSERT_TRUE(host.InitAndSignIn());
    host.UseManualClock();
  }

  // The device key's record, when one is stored.
  std::optional<std::string> record() {
    const std::vector<std::string> keys = host.secrets().Keys();
    const auto found = std::find_if(keys.begin(), keys.end(), [](const std::string& key) {
      return key.find(kSSKDeviceKeyPhase2 + ":") != std::string::npos;
    });
    if (found == keys.end()) return std::nullopt;
    return *found;
  }
  // How many sign-outs the host was told failed.
  std::size_t failures() {
    const std::vector<ErrorDesc> errors = host.app().Errors();
    return std::count_if(errors.begin(), errors.end(), [](const ErrorDesc& error) {
      return error.get_error_msg().find("OnLogoutAndDeprovisionTask failed") != std::string::npos;
    });
  }

  ServiceTestHost host;
  const std::shared_ptr<Context> main_ctx = Context::NewMainThreadContext(Context::JB_SERVICE);
};

// The host asks for Uninit on a pool's thread, which the take-down joins:
// the host is cut off there at once, and its next call on a thread of its
// own carries the take-down out; the host hears the failure before that
// call returns, and nothing after.
enum class OnAPoolThread {
  kNo,
  kThenAHeartbeat,
  // That call destroys the service, whose destruction takes it down.
  kThenADestroy,
  // The host destroys the service there instead: a reaper's thread carries
  // the destroy out, and the host, cut off as the destroy returns, hears
  // nothing of what that take-down finds left.
  kDestroyedThere,
};

struct HeldBackSignOut {
  const char* name;
  // How many sign-outs come before the take-down.
  std::size_t sign_outs;
  // Uninit is called on a host thread other than the main one.
  bool uninit_elsewhere;
  // The host calls Uninit again from inside the failure it is told.
  bool uninit_in_the_failure;
  OnAPoolThread on_a_pool_thread = OnAPoolThread::kNo;
};

std::ostream& operator<<(std::ostream& out, const HeldBackSignOut& row) { return out << row.name; }

using ServiceSignOutNoticeTest = SignOutNoticeTest<HeldBackSignOut>;

TEST_P(ServiceSignOutNoticeTest, EachSignOutIsHeardOnceAsAFailure) {
  const HeldBackSignOut& row = GetParam();
  // Another host object's write of a device-key record, held inside the
  // store until the take-down is over.
  testing::HeldDevicePostRun other_host(host.secrets(), "other-object-record");
  for (std::size_t i = 0; i < row.sign_outs; ++i) {
    host.impl().GetGCtx()->OnLogoutAndDeprovision(main_ctx);
    host.service().Heartbeat();
  }
  ASSERT_GT(ProcessDevicePosts::OfThisProcess().TasksHeldBack(), 0u);
  if (row.uninit_in_the_failure) {
    host.app().log().ReenterAt("OnJexobaseError", [&] { host.service().Uninit(); });
  }
  // What the host heard once the call that took the service down returned.
  std::optional<std::size_t> heard_at_return;
  {
    // Uninit waits for the run for as long as its budget lasts.
    const testing::TakeDownSpender spender(host.clock());
    if (row.on_a_pool_thread == OnAPoolThread::kDestroyedThere) {
      LibraryThread::Start(LibraryThread::Role::kJoinedByATakeDown, [&] { host.Drop(); }).join();
      heard_at_return = host.app().log().Ops().size();
      Reaper::AwaitIdle();
    } else if (row.on_a_pool_thread != OnAPoolThread::kNo) {
      LibraryThread::Start(LibraryThread::Role::kJoinedByATakeDown, [&] {
        host.service().Uninit();
      }).join();
      EXPECT_EQ(failures(), 0u) << "the take-down ran on the pool's thread";
      if (row.on_a_pool_thread == OnAPoolThread::kThenAHeartbeat) {
        host.service().Heartbeat();
      } else {
        host.Drop();
      }
      heard_at_return = host.app().log().Ops().size();
    } else if (row.uninit_elsewhere) {
      std::thread([&] { host.service().Uninit(); }).join();
    } else {
      host.service().Uninit();
    }
  }
  other_host.Release();
  if (heard_at_return) {
    EXPECT_EQ(host.app().log().Ops().size(), *heard_at_return)
        << "the host heard more once the call that took the service down returned";
  }

  if (row.uninit_in_the_failure) {
    EXPECT_TRUE(host.app().log().Reentered());
  }
  EXPECT_TRUE(record());
  EXPECT_EQ(host.app().log().Count("OnLogoutAndDeprovision"), 0u)
      << "the host was told of a sign-out that left a record";
  const std::size_t heard =
      row.on_a_pool_thread == OnAPoolThread::kDestroyedThere ? 0 : row.sign_outs;
  EXPECT_EQ(failures(), heard) << "a sign-out's failure went unheard or was told twice";
}

INSTANTIATE_TEST_SUITE_P(
    HeldBackAtUninit, ServiceSignOutNoticeTest,
    ::testing::Values(HeldBackSignOut{"TwoSignOutsInARow", 2, false, false},
                      HeldBackSignOut{"UninitOnASecondHostThread", 1, true, false},
                      HeldBackSignOut{"UninitAgainInsideTheFailure", 1, false, true},
                      HeldBackSignOut{"UninitOnAPoolThreadThenAHeartbeat", 1, false, false,
                                      OnAPoolThread::kThenAHeartbeat},
                      HeldBackSignOut{"TwoSignOutsThenUninitOnAPoolThread", 2, false, false,
                                      OnAPoolThread::kThenAHeartbeat},
                      HeldBackSignOut{"UninitOnAPoolThreadThenADestroy", 1, false, false,
                                      OnAPoolThread::kThenADestroy},
                      HeldBackSignOut{"DestroyedOnAPoolThread", 1, false, false,
                                      OnAPoolThread::kDestroyedThere}),
    [](const ::testing::TestParamInfo<HeldBackSignOut>& info) { return info.param.name; });

// How the host's clock moves while Uninit waits for a deletion another host
// object's run holds: the moves made first, one as each wait is under way,
// before the clock runs on by whole budgets.
struct ClockMovesAtUninit {
  const char* name;
  std::vector<std::chrono::nanoseconds> first_moves;
};

std::ostream& operator<<(std::ostream& out, const ClockMovesAtUninit& row) {
  return out << row.name;
}

// Uninit waits no longer than its budget whatever the clock did: the clock
// has to move forward by the budget, not by the time it went back too, and
// the sign-out's failure is told once, before Uninit returns.
class ServiceSignOutClockMovesTest : public SignOutNoticeTest<ClockMovesAtUninit> {
 protected:
  void ExpectUninitSpendsOnlyItsBudget(std::vector<std::chrono::nanoseconds> first_moves) {
    testing::HeldDevicePostRun other_host(host.secrets(), "other-object-record");
    host.impl().GetGCtx()->OnLogoutAndDeprovision(main_ctx);
    host.service().Heartbeat();
    ASSERT_GT(ProcessDevicePosts::OfThisProcess().TasksHeldBack(), 0u);
    std::chrono::nanoseconds waited{0};
    {
      const testing::TakeDownSpender spender(host.clock(), std::move(first_moves));
      host.service().Uninit();
      waited = spender.moved_forward();
    }
    const std::size_t told = failures();
    other_host.Release();
    EXPECT_LE(waited, 4 * TakeDownBudget::kWhole)
        << "Uninit waited " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
        << " ms of the clock";
    EXPECT_EQ(told, 1u) << "the sign-out's failure went unheard or was told twice";
    EXPECT_EQ(failures(), told) << "the host heard of the sign-out after Uninit returned";
  }
};

using ServiceSignOutClockBackTest = ServiceSignOutClockMovesTest;

TEST_F(ServiceSignOutClockBackTest, UninitWaitsNoLongerThanItsBudgetWhenTheClockStepsBack) {
  ExpectUninitSpendsOnlyItsBudget({-std::chrono::minutes(1)});
}

TEST_P(ServiceSignOutClockMovesTest, UninitWaitsNoLongerThanItsBudget) {
  ExpectUninitSpendsOnlyItsBudget(GetParam().first_moves);
}

// A host's clock that stands still spends none of the budget, yet Uninit
// still returns once the steady clock beside it has spent the budget, and
// the host hears nothing of the sign-out after. The steady clock moves only
// while a wait is under way on it, so that the host's clock alone would
// keep Uninit waiting.
using ServiceSignOutClockStillTest = ServiceSignOutClockMovesTest;

TEST_F(ServiceSignOutClockStillTest, UninitReturnsWhileTheClockStandsStill) {
  testing::ManualClock steady;
  host.impl().SetSteadyClock(&steady);
  testing::HeldDevicePostRun other_host(host.secrets(), "other-object-record");
  host.impl().GetGCtx()->OnLogoutAndDeprovision(main_ctx);
  host.service().Heartbeat();
  ASSERT_GT(ProcessDevicePosts::OfThisProcess().TasksHeldBack(), 0u);
  const std::int64_t host_time = host.clock().MonotonicTime();
  std::promise<void> returned;
  std::future<void> uninit_returned = returned.get_future();
  std::thread uninit([&] {
    host.service().Uninit();
    returned.set_value();
  });
  bool in_time = false;
  {
    const testing::TakeDownSpender spender(steady);
    // Bounded, so that a wait the steady clock does not end fails the row
    // instead of hanging the run.
    in_time = uninit_returned.wait_for(testing_util::kHangLimit) == std::future_status::ready;
  }
  if (!in_time) {
    // The host's clock runs on so that the take-down, and the row, end.
    const testing::TakeDownSpender spender(host.clock());
    uninit.join();
  } else {
    uninit.join();
  }
  host.impl().SetSteadyClock(nullptr);
  const std::size_t told = failures();
  other_host.Release();
  EXPECT_TRUE(in_time) << "Uninit waited on a host's clock that stood still";
  EXPECT_EQ(host.clock().MonotonicTime(), host_time) << "the host's clock moved";
  EXPECT_EQ(failures(), told) << "the host heard of the sign-out after Uninit returned";
}

constexpr std::chrono::nanoseconds kMinuteBack = -std::chrono::minutes(1);
constexpr std::chrono::nanoseconds kTenthOfTheBudget = TakeDownBudget::kWhole / 10;

INSTANTIATE_TEST_SUITE_P(
    ClockMoves, ServiceSignOutClockMovesTest,
    ::testing::Values(ClockMovesAtUninit{"StepsBackOnce", {kMinuteBack}},
                      ClockMovesAtUninit{"StepsBackRepeatedly",
                                         {kMinuteBack, kMinuteBack, kMinuteBack}},
                      ClockMovesAtUninit{"StepsBackBetweenForwardMoves",
                                         {kTenthOfTheBudget, kMinuteBack, kTenthOfTheBudget,
                                          kMinuteBack, kTenthOfTheBudget, kMinuteBack}},
                      ClockMovesAtUninit{"StepsBackByAnHourOnce", {-std::chrono::hours(1)}}),
    [](const ::testing::TestParamInfo<ClockMovesAtUninit>& info) { return info.param.name; });

// The host's store and the sign-out's deletion run by a Heartbeat: the
// store refuses the delete, the host takes the service down from inside the
// delete, or the delete answers only once the main thread's Uninit
// returned. The host is never told done while the record is stored, nothing
// reaches it once Uninit returned, and a sign-out whose outcome it can
// still hear is heard once.
struct DeleteOfTheSignOut {
  const char* name;
  bool delete_throws;
  bool uninit_inside_the_delete;
  // The Heartbeat runs on a second host thread, held inside the delete
  // until the main thread's Uninit returned.
  bool answers_after_uninit;
  // The main thread calls Uninit right after the sign-out, with no
  // Heartbeat between.
  bool uninit_at_once;
};

std::ostream& operator<<(std::ostream& out, const DeleteOfTheSignOut& row) {
  return out << row.name;
}

using ServiceSignOutDeleteTest = SignOutNoticeTest<DeleteOfTheSignOut>;

TEST_P(ServiceSignOutDeleteTest, TheHostIsNeverToldDoneWhileTheRecordIsStored) {
  const DeleteOfTheSignOut& row = GetParam();
  const std::optional<std::string> stored = record();
  ASSERT_TRUE(stored);
  if (row.delete_throws) host.secrets().ThrowOnDeleteOf(*stored);
  std::atomic<bool> deleting{false};
  std::promise<void> uninit_returned;
  const std::shared_future<void> returned = uninit_returned.get_future().share();
  host.secrets().DuringNextDelete([&] {
    deleting = true;
    if (row.uninit_inside_the_delete) host.service().Uninit();
    if (row.answers_after_uninit) returned.wait();
  });

  host.impl().GetGCtx()->OnLogoutAndDeprovision(main_ctx);
  std::size_t calls_when_uninit_returned = 0;
  if (row.answers_after_uninit) {
    std::future<void> other_host = std::async(std::launch::async, [&] {
      while (!deleting) host.service().Heartbeat();
    });
    ASSERT_TRUE(testing::HeartbeatPump([] {}).PumpUntil([&] { return deleting.load(); }));
    {
      // Its waits for the delete held on the other host thread run on the
      // row's clock, to the end of the budget.
      const testing::TakeDownSpender spender(host.clock());
      host.service().Uninit();
    }
    calls_when_uninit_returned = host.app().log().Ops().size();
    uninit_returned.set_value();
    other_host.get();
    EXPECT_EQ(host.app().log().Ops().size(), calls_when_uninit_returned)
        << "the host was called once Uninit had returned";
  } else if (row.uninit_at_once) {
    host.service().Uninit();
    EXPECT_EQ(host.app().log().Count("OnLogoutAndDeprovision") + failures(), 1u)
        << "the sign-out went unheard or was heard twice";
  } else {
    ASSERT_TRUE(host.PumpUntil([&] {
      return deleting && (failures() > 0 || host.app().log().Count("OnLogoutAndDeprovision") > 0);
    }));
    EXPECT_EQ(host.app().log().Count("OnLogoutAndDeprovision") + failures(), 1u)
        << "the sign-out went unheard or was heard twice";
  }
  if (record()) {
    EXPECT_EQ(host.app().log().Count("OnLogoutAndDeprovision"), 0u)
        << "the host was told of a sign-out that left a record";
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachWay, ServiceSignOutDeleteTest,
    ::testing::Values(DeleteOfTheSignOut{"TheStoreRefuses", true, false, false, false},
                      DeleteOfTheSignOut{"UninitFromInsideTheDelete", false, true, false, false},
                      DeleteOfTheSignOut{"TheDeleteAnswersAfterUninit", false, false, true, false},
                      DeleteOfTheSignOut{"UninitAtOnce", false, false, false, true},
                      DeleteOfTheSignOut{"TheStoreRefusesThenUninitAtOnce", true, false, false,
                                         true}),
    [](const ::testing::TestParamInfo<DeleteOfTheSignOut>& info) { return info.param.name; });

}  // namespace
}  // namespace jexobase
