#include "support/counting_rekeyer.h"

#include <stdexcept>

namespace jexobase::testing {

void CountingRekeyer::Rekey(const std::shared_ptr<Context>&) {
  std::unique_lock<std::mutex> lock(mutex_);
  starts_.push_back(clock_.UTCnow());
  cv_.notify_all();
  cv_.wait(lock, [this] { return !held_; });
  if (failures_left_ > 0) {
    --failures_left_;
    throw std::runtime_error("rekey failed");
  }
}

void CountingRekeyer::FailNext(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_left_ = count;
}

void CountingRekeyer::Hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = true;
}

void CountingRekeyer::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
  }
  cv_.notify_all();
}

bool CountingRekeyer::WaitForPasses(int count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return static_cast<int>(starts_.size()) >= count; });
}

int CountingRekeyer::passes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(starts_.size());
}

std::vector<std::int64_t> CountingRekeyer::pass_starts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return starts_;
}

}  // namespace jexobase::testing
