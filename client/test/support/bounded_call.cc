/*
 * Keeps tests from hanging on a blocked call, by means of a watchdog thread, and drives heartbeats
 * until enough requests have arrived.
 */
#include "support/bounded_call.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/heartbeat_pump.h"
#include "support/service_test_host.h"

namespace jexobase::testing {

bool ReturnsWithin(std::chrono::milliseconds bound, const std::function<void()>& call,
                   const std::function<void()>& unblock) {
  std::mutex mutex;
  std::condition_variable returned_cv;
  bool returned = false;
  bool overran = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (returned_cv.wait_for(lock, bound, [&] { return returned; })) return;
    overran = true;
    // Released first, so that `call` can return and take the mutex while `unblock` is still
    // running.
    lock.unlock();
    unblock();
  });
  call();
  {
    std::lock_guard<std::mutex> lock(mutex);
    returned = true;
  }
  returned_cv.notify_all();
  // Joining first makes the read of `overran` below free of a race.
  watchdog.join();
  return !overran;
}

bool HeartbeatUntilRequests(ServiceTestHost& host, std::size_t count) {
  return HeartbeatPump([&] { host.service().Heartbeat(); }).PumpUntil([&] {
    return host.web().HTTPRequests().size() >= count;
  });
}

}  // namespace jexobase::testing
