#pragma once

#include <memory>
#include <mutex>

#include "core/lifecycle.h"

namespace jexobase {

// The way back to an entry object for what it hands the host and the host
// may keep longer (a meeting of the facade): shared between them, it holds
// the object for one call of theirs, and tells them once the object is gone.
// While the hold lives, a destroy of the object waits for it to end.
class LifecycleLink {
 public:
  explicit LifecycleLink(Lifecycle& lifecycle)
      : lifecycle_(&lifecycle), object_(lifecycle.HostCalls()) {}
  LifecycleLink(const LifecycleLink&) = delete;
  LifecycleLink& operator=(const LifecycleLink&) = delete;

  // A hold on the object; null once its destroy was asked or it is gone.
  std::unique_ptr<Lifecycle::Use> TryHold();
  // Called by the object's destructor before it frees anything: no hold is
  // taken from then on.
  void Sever();
  // The object's host gate, which what is made for it names
  // (core/frame_object_check.h), even once the object is gone.
  const std::weak_ptr<const HostGate>& Object() const { return object_; }

 private:
  std::mutex mutex_;
  Lifecycle* lifecycle_;
  const std::weak_ptr<const HostGate> object_;
};

}  // namespace jexobase
