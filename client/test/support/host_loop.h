#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "support/patience.h"

namespace jexobase::testing {

// Plays one host's main thread on a thread of its own, as a host process
// does: between the host calls a test hands it, in order, it runs the host's
// turn (Heartbeat, and whatever else that host does on each turn of its
// loop) about once a millisecond. Several loops let several library
// instances run side by side, each with its own main thread.
//
// Everything a test does to an instance it runs through Call or Post; only
// the recording host apps (which lock what they record) are read from the
// test's thread, usually inside WaitUntil.
class HostLoop {
 public:
  // `turn` is one turn of the host's loop; the thread starts at once.
  HostLoop(std::string name, std::function<void()> turn);
  // Stop.
  ~HostLoop();
  HostLoop(const HostLoop&) = delete;
  HostLoop& operator=(const HostLoop&) = delete;

  // Runs `fn` on the loop's thread and waits for it; returns its result or
  // rethrows what it threw. From the loop's own thread it runs at once.
  template <typename Fn>
  auto Call(Fn&& fn) -> std::invoke_result_t<Fn&> {
    using R = std::invoke_result_t<Fn&>;
    if (OnLoopThread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<Fn>(fn));
    std::future<R> done = task->get_future();
    // Only the queued call holds the task: a call dropped after Stop breaks
    // the promise rather than leaving the caller waiting.
    Post([task = std::move(task)] { (*task)(); });
    return done.get();
  }
  // Queues `fn` for the loop's thread without waiting; a failure it throws
  // fails the test. After Stop nothing runs any more: the call fails the
  // test and is dropped (a Call waiting for it gets std::future_error).
  void Post(std::function<void()> fn);
  // Runs what is queued, then ends the thread; the turn is not called again.
  // Idempotent.
  void Stop();

  bool OnLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  const std::string& name() const { return name_; }
  // How many turns have run so far.
  std::uint64_t turns() const;
  // Waits until `turns` turns have run in all; false when they have not by
  // `give_up`, or the loop has stopped short of them.
  bool WaitForTurns(std::uint64_t turns, std::chrono::steady_clock::time_point give_up) const;
  // Holds the loop between two turns: returns once its thread waits for
  // Resume, asleep, running neither turns nor calls; false when the turn
  // under way has not ended by `give_up`. Not from the loop's own thread.
  bool Pause(std::chrono::steady_clock::time_point give_up);
  void Resume();

 private:
  void run();

  const std::string name_;
  const std::function<void()> turn_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  mutable std::condition_variable turned_;
  std::deque<std::function<void()>> calls_;
  bool stopping_ = false;
  bool pausing_ = false;
  // The thread waits for Resume.
  bool parked_ = false;
  std::uint64_t turns_ = 0;
  std::thread thread_;
};

// Waits on the calling thread, while the loops turn, until done() holds;
// false when it still does not after `limit` of real time, which only a
// fault runs out (see kPatience).
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience);

}  // namespace jexobase::testing
