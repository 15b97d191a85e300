#include "runtime/db/busy_time_out.h"

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace jexobase::db {
namespace {

constexpr std::chrono::milliseconds kBusyTimeOut{5000};
constexpr int kBusyStepMs = 10;

using BusyWaitHook = std::shared_ptr<const std::function<void()>>;
using BusyClockNow = std::shared_ptr<const std::function<BusyClock::time_point()>>;
std::mutex g_busy_hook_mutex;
BusyWaitHook g_busy_hook;
BusyClockNow g_busy_now;

// The time-out of the BusyWait the thread is inside, if any.
thread_local internal::BusySince t_lent;

BusyClock::time_point busyNow() {
  BusyClockNow now;
  {
    const std::lock_guard<std::mutex> lock(g_busy_hook_mutex);
    now = g_busy_now;
  }
  return now ? (*now)() : BusyClock::now();
}

// One step of the busy time-out begun at `since` (now, at the first); false,
// waiting no more, once the time-out has passed. The time-out is elapsed
// time: a loaded machine stretches each sleep, never the whole wait.
bool waitOneBusyStep(std::optional<BusyClock::time_point>& since) {
  if (!since) since = busyNow();
  if (busyNow() - *since >= kBusyTimeOut) return false;
  BusyWaitHook hook;
  {
    const std::lock_guard<std::mutex> lock(g_busy_hook_mutex);
    hook = g_busy_hook;
  }
  if (hook) (*hook)();
  sqlite3_sleep(kBusyStepMs);
  return true;
}

// Every wait for another connection's lock of the file passes here, so a
// test can see it.
int waitOutBusyTimeOut(void* time_out, int) {
  return waitOneBusyStep(static_cast<internal::BusyTimeOut*>(time_out)->Since()) ? 1 : 0;
}

}  // namespace

namespace internal {

void BusyTimeOut::Start() {
  own_->reset();
  current_ = t_lent ? t_lent : own_;
}

void WaitWhenBusy(sqlite3* db, BusyTimeOut* time_out) {
  sqlite3_busy_handler(db, waitOutBusyTimeOut, time_out);
}

}  // namespace internal

BusyWait::BusyWait()
    : since_(std::make_shared<std::optional<BusyClock::time_point>>()),
      outer_(std::exchange(t_lent, since_)) {}

BusyWait::~BusyWait() { t_lent = std::move(outer_); }

bool BusyWait::Step() { return waitOneBusyStep(*since_); }

void SetBusyWaitHookForTests(std::function<void()> hook) {
  BusyWaitHook installed =
      hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  const std::lock_guard<std::mutex> lock(g_busy_hook_mutex);
  g_busy_hook = std::move(installed);
}

void SetBusyWaitClockForTests(std::function<BusyClock::time_point()> now) {
  BusyClockNow installed =
      now ? std::make_shared<const std::function<BusyClock::time_point()>>(std::move(now))
          : nullptr;
  const std::lock_guard<std::mutex> lock(g_busy_hook_mutex);
  g_busy_now = std::move(installed);
}

}  // namespace jexobase::db
