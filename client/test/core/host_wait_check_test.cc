// The test build's check that no thread waits for the host with a mutex held.

#include "core/host_wait_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/public_call.h"
#include "core/worker_only_mutex.h"
#include "runtime/async_value.h"
#include "runtime/host_answer_signal.h"
#include "support/check_failure.h"

namespace jexobase {
namespace {

// The check's failure for `wait` with `count` mutexes held.
std::string held(const std::string& wait, int count) {
  return "the host's thread could wait on a held mutex: " + wait + ", with " +
         std::to_string(count) + " mutex(es) held";
}

class HostWaitCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HostWaitCheckEnabled()) GTEST_SKIP() << "this build counts no mutexes";
  }

  std::vector<std::string> reports() const { return kept_.failures(); }
  void clearReports() { kept_.clear(); }

 private:
  testing::KeptCheckFailures kept_{"the host's thread could wait on a held mutex"};
};

std::mutex g_plain;
std::recursive_mutex g_recursive;
WorkerOnlyMutex g_worker_only;
#ifndef __SANITIZE_THREAD__
std::timed_mutex g_timed;
#endif

struct HeldCase {
  const char* name;
  // Runs `wait` with the mutexes of the case held.
  std::function<void(const std::function<void()>& wait)> hold;
  std::vector<std::string> reports;
};

TEST_F(HostWaitCheckTest, EveryWayOfHoldingAMutexIsCounted) {
  const std::vector<HeldCase> cases = {
      {"nothing held", [](const auto& wait) { wait(); }, {}},
      {"lock_guard",
       [](const auto& wait) {
         const std::lock_guard<std::mutex> lock(g_plain);
         wait();
       },
       {held("w", 1)}},
      {"released before the wait",
       [](const auto& wait) {
         { const std::lock_guard<std::mutex> lock(g_plain); }
         wait();
       },
       {}},
      {"unique_lock unlocked for the wait",
       [](const auto& wait) {
         std::unique_lock<std::mutex> lock(g_plain);
         lock.unlock();
         wait();
         lock.lock();
       },
       {}},
      {"try_lock",
       [](const auto& wait) {
         std::unique_lock<std::mutex> lock(g_plain, std::try_to_lock);
         ASSERT_TRUE(lock.owns_lock());
         wait();
       },
       {held("w", 1)}},
      {"recursive, twice",
       [](const auto& wait) {
         const std::lock_guard<std::recursive_mutex> outer(g_recursive);
         const std::lock_guard<std::recursive_mutex> inner(g_recursive);
         wait();
       },
       {held("w", 2)}},
      {"worker-only",
       [](const auto& wait) {
         const std::lock_guard<WorkerOnlyMutex> lock(g_worker_only);
         wait();
       },
       {}},
      {"plain inside worker-only",
       [](const auto& wait) {
         const std::lock_guard<WorkerOnlyMutex> outer(g_worker_only);
         const std::lock_guard<std::mutex> inner(g_plain);
         wait();
       },
       {held("w", 1)}},
#ifndef __SANITIZE_THREAD__
      // ThreadSanitizer does not see a lock taken with a deadline
      // (pthread_mutex_clocklock), so it would report the unlock as one of
      // an unlocked mutex.
      {"timed, with a time-out",
       [](const auto& wait) {
         std::unique_lock<std::timed_mutex> lock(g_timed, std::chrono::seconds(1));
         ASSERT_TRUE(lock.owns_lock());
         wait();
       },
       {held("w", 1)}},
#endif
  };
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    clearReports();
    c.hold([] { CheckNoMutexHeldForHostWait("w"); });
    EXPECT_EQ(reports(), c.reports);
    EXPECT_EQ(HeldMutexCount(), 0);
  }
}

// A public call may be the host's thread answering, so it never takes a
// mutex that is held over host waits.
TEST_F(HostWaitCheckTest, AWorkerOnlyMutexIsReportedWhenAPublicCallTakesIt) {
  { const std::lock_guard<WorkerOnlyMutex> outside(g_worker_only); }
  EXPECT_TRUE(reports().empty());
  {
    const PublicCall call;
    const std::lock_guard<WorkerOnlyMutex> inside(g_worker_only);
  }
  EXPECT_EQ(reports(),
            std::vector<std::string>{held("a worker-only mutex locked inside a public call", 0)});
  EXPECT_EQ(HeldMutexCount(), 0);
}

TEST_F(HostWaitCheckTest, TheHostWaitsReportAMutexHeldOverThem) {
  const std::shared_ptr<Context> worker = Context::NewWorkerThreadContext(Context::JB_MEETING);
  const std::vector<std::pair<const char*, std::function<void()>>> waits = {
      {"host answer",
       [&] {
         std::promise<int> promise;
         promise.set_value(1);
         const std::future<int> answer = promise.get_future();
         HostAnswerSignal().WaitFor(*g_systemClock, worker, answer, std::chrono::seconds(0));
       }},
      {"async value",
       [&] {
         AsyncValue<int> value(g_systemClock, false);
         value.SetValue(1);
         value.WaitForResolveAndGet(worker, std::chrono::nanoseconds(0));
       }},
  };
  for (const auto& [name, wait] : waits) {
    SCOPED_TRACE(name);
    clearReports();
    wait();
    EXPECT_TRUE(reports().empty());
    {
      const std::lock_guard<std::mutex> lock(g_plain);
      wait();
    }
    EXPECT_EQ(reports(), std::vector<std::string>{held(name, 1)});
  }
}

}  // namespace
}  // namespace jexobase
