#include "runtime/joinable_thread_pool.h"

#include <iostream>
#include <stdexcept>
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

void JoinableThreadPool::Stop() {
  // The running contexts are cancelled after the lock is released: a cancel
  // may reach the host (a web request it withdraws), and the host may call
  // back in. The copies keep them alive while their tasks end.
  std::vector<std::shared_ptr<Context>> to_cancel;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) {
      throw std::runtime_error(
          "Calling Stop on JoinableThreadPool that has been already shut down");
    }
    stopped = true;
    to_cancel.assign(running.begin(), running.end());
  }
  for (auto const& ctx : to_cancel) {
    ctx->Cancel();
  }
  cv.notify_all();
  if (threads.empty()) {
    throw std::runtime_error("Calling Stop on JoinableThreadPool that hasn't been started");
  }
  for (auto& thread : threads) {
    if (thread->joinable()) {
      thread->join();
    }
  }
  while (!threads.empty()) {
    threads.pop_back();
  }
}

}  // namespace jexobase
