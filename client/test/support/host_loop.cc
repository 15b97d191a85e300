#include "support/host_loop.h"

#include <gtest/gtest.h>

namespace jexobase::testing {

HostLoop::HostLoop(std::string name, std::function<void()> turn)
    : name_(std::move(name)), turn_(std::move(turn)), thread_([this] { run(); }) {}

HostLoop::~HostLoop() { Stop(); }

void HostLoop::Post(std::function<void()> fn) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      calls_.push_back(std::move(fn));
      fn = nullptr;
    }
  }
  if (fn) {
    ADD_FAILURE() << name_ << ": a host call after Stop";
    return;
  }
  wake_.notify_one();
}

void HostLoop::Stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  turned_.notify_all();
  if (thread_.joinable() && !OnLoopThread()) thread_.join();
}

std::uint64_t HostLoop::turns() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return turns_;
}

bool HostLoop::WaitForTurns(std::uint64_t turns,
                            std::chrono::steady_clock::time_point give_up) const {
  std::unique_lock<std::mutex> lock(mutex_);
  turned_.wait_until(lock, give_up, [&] { return stopping_ || turns_ >= turns; });
  return turns_ >= turns;
}

bool HostLoop::Pause(std::chrono::steady_clock::time_point give_up) {
  std::unique_lock<std::mutex> lock(mutex_);
  pausing_ = true;
  wake_.notify_one();
  turned_.wait_until(lock, give_up, [this] { return parked_ || stopping_; });
  return parked_ || stopping_;
}

void HostLoop::Resume() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    pausing_ = false;
  }
  wake_.notify_one();
}

void HostLoop::run() {
  const auto run_call = [this](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      ADD_FAILURE() << name_ << ": a posted host call threw: " << e.what();
    } catch (...) {
      ADD_FAILURE() << name_ << ": a posted host call threw";
    }
  };
  for (;;) {
    std::deque<std::function<void()>> calls;
    bool stopping = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (pausing_ && !stopping_) {
        parked_ = true;
        turned_.notify_all();
        wake_.wait(lock, [this] { return !pausing_ || stopping_; });
        parked_ = false;
      }
      // A short nap between turns keeps the loop from spinning a core while
      // library threads work; a call or a stop wakes it at once.
      wake_.wait_for(lock, std::chrono::milliseconds(1),
                     [this] { return stopping_ || !calls_.empty(); });
      calls.swap(calls_);
      stopping = stopping_;
    }
    for (const std::function<void()>& fn : calls) run_call(fn);
    if (stopping) {
      // Calls queued before the stop still run; none can be queued after.
      const std::lock_guard<std::mutex> lock(mutex_);
      if (calls_.empty()) return;
      continue;
    }
    run_call(turn_);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++turns_;
    }
    turned_.notify_all();
  }
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace jexobase::testing
