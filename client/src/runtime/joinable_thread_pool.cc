#include "runtime/joinable_thread_pool.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/logger.h"

namespace jexobase {

JoinableThreadPool::JoinableThreadPool(std::uint64_t size_in) : size(size_in) {
  running.max_load_factor(1.0);
}

JoinableThreadPool::~JoinableThreadPool() {
  if (!threads.empty()) {
    auto lock = lockCerrForLogging();
    std::cerr << "WARNING: jexobase::JoinableThreadPool (name=\"" << name << "\") was not joined"
              << std::endl;
    std::cerr << "Expect an ABORT in std::thread destructor" << std::endl;
  }
}

void JoinableThreadPool::Start(std::string const& name_in) {
  name = name_in;
  if (size == 0) {
    throw std::runtime_error("cannot initialize an empty threadpool");
  }
  threads.reserve(size);
  for (std::uint64_t i = 0; i < size; ++i) {
    threads.push_back(std::make_unique<Thread>(name, &JoinableThreadPool::workerLoop, this));
  }
}

void JoinableThreadPool::GrowTo(std::uint64_t count) {
  // Under the lock, so that Stop, which sets the flag under it, joins every
  // thread started here.
  std::lock_guard<std::mutex> lock(mutex);
  if (stopped || threads.empty()) return;
  while (threads.size() < count) {
    threads.push_back(std::make_unique<Thread>(name, &JoinableThreadPool::workerLoop, this));
  }
}

void JoinableThreadPool::ShrinkTo(std::uint64_t count) {
  std::vector<std::unique_ptr<Thread>> ended;
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (stopped || threads.empty()) return;
    const std::uint64_t keep = std::max(count, size);
    const std::uint64_t extra = threads.size() > keep ? threads.size() - keep : 0;
    // Only idle threads are asked: each is woken and ends at once, so the
    // wait below is short and never waits for a task.
    retiring = std::min(extra, idle);
    if (retiring == 0) return;
    cv.notify_all();
    retired_cv.wait(lock, [this] { return retiring == 0; });
    ended.swap(retired);
  }
  for (auto& thread : ended) thread->join();
}

void JoinableThreadPool::retireCurrentLocked() {
  const auto self = std::find_if(threads.begin(), threads.end(), [](const auto& thread) {
    return thread->get_id() == std::this_thread::get_id();
  });
  if (self != threads.end()) {
    retired.push_back(std::move(*self));
    threads.erase(self);
  }
  --retiring;
  retired_cv.notify_all();
}

void JoinableThreadPool::Stop() {
  // The running contexts are cancelled after the lock is released: a cancel
  // may reach the host (a web request it withdraws), and the host may call
  // back in. The copies keep them alive while their tasks end.
  std::vector<std::shared_ptr<Context>> to_cancel;
  // Taken under the lock: a thread ending for a ShrinkTo meanwhile leaves
  // the list under it.
  std::vector<std::unique_ptr<Thread>> joined;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) {
      throw std::runtime_error(
          "Calling Stop on JoinableThreadPool that has been already shut down");
    }
    stopped = true;
    to_cancel.assign(running.begin(), running.end());
    joined.swap(threads);
  }
  for (auto const& ctx : to_cancel) {
    ctx->Cancel();
  }
  cv.notify_all();
  if (joined.empty()) {
    throw std::runtime_error("Calling Stop on JoinableThreadPool that hasn't been started");
  }
  for (auto& thread : joined) {
    if (thread->joinable()) {
      thread->join();
    }
  }
}

}  // namespace jexobase
