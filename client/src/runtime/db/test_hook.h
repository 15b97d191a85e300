#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace jexobase::db {

// A hook a test installs to act at one step of this layer, on the thread
// that reaches it. Installed and removed while other threads may reach it:
// each call runs the hook installed as it started, outside the lock.
template <typename... Args>
class TestHook {
 public:
  // Empty removes it.
  void Set(std::function<void(Args...)> hook) {
    Installed installed =
        hook ? std::make_shared<const std::function<void(Args...)>>(std::move(hook)) : nullptr;
    const std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(installed);
  }

  void Reach(Args... args) const {
    Installed hook;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      hook = hook_;
    }
    if (hook) (*hook)(args...);
  }

 private:
  using Installed = std::shared_ptr<const std::function<void(Args...)>>;
  mutable std::mutex mutex_;
  Installed hook_;
};

}  // namespace jexobase::db
