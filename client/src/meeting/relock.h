#pragma once

#include <mutex>

namespace jexobase {

// Takes a released lock again when the scope that released it ends, also by
// an exception, unless the scope already took it again itself.
class Relock {
 public:
  explicit Relock(std::unique_lock<std::mutex>& lock) : lock_(lock) {}
  ~Relock() {
    if (!lock_.owns_lock()) lock_.lock();
  }
  Relock(const Relock&) = delete;
  Relock& operator=(const Relock&) = delete;

 private:
  std::unique_lock<std::mutex>& lock_;
};

}  // namespace jexobase
