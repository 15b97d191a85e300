#include "support/releasing_host_thread.h"

#include <utility>

namespace jexobase::testing {

ReleasingHostThread::ReleasingHostThread() : thread_([this] { run(); }) {}

ReleasingHostThread::~ReleasingHostThread() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ReleasingHostThread::Release(std::shared_ptr<void> object) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    in_hand_.push_back(std::move(object));
  }
  changed_.notify_all();
}

bool ReleasingHostThread::AllReleased() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return in_hand_.empty() && !releasing_;
}

void ReleasingHostThread::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return ending_ || !in_hand_.empty(); });
    if (in_hand_.empty()) return;
    std::shared_ptr<void> object = std::move(in_hand_.front());
    in_hand_.pop_front();
    releasing_ = true;
    lock.unlock();
    // The last reference may go here, outside the lock: its teardown may
    // wait for the main thread's loop.
    object.reset();
    lock.lock();
    releasing_ = false;
  }
}

}  // namespace jexobase::testing
