#include "core/lifecycle_link.h"

namespace jexobase {

std::unique_ptr<Lifecycle::Use> LifecycleLink::TryHold() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lifecycle_ == nullptr) return nullptr;
  return lifecycle_->TryHold();
}

void LifecycleLink::Sever() {
  std::lock_guard<std::mutex> lock(mutex_);
  lifecycle_ = nullptr;
}

}  // namespace jexobase
