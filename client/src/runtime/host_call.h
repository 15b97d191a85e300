#pragma once

#include <optional>
#include <utility>

#include "core/host_gate.h"

namespace jexobase {

// One call of a task into a host object: the object, with the passes of the
// gates it is reached through (its owner's, and for an app of an object that
// shares the queue also its holder's). Made for one call and dropped with
// it, as a temporary of the expression that calls: `input.ServiceApp()->X()`.
// Null when the queue does not serve that object or its holder has let it go.
template <typename App>
class HostCall {
 public:
  HostCall() = default;
  HostCall(App* app, std::optional<HostGate::Pass> owner, std::optional<HostGate::Pass> holder)
      : owner_(std::move(owner)), holder_(std::move(holder)), app_(app) {
    if (app_ == nullptr) {
      holder_.reset();
      owner_.reset();
    }
  }
  HostCall(HostCall&&) noexcept = default;
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;
  HostCall& operator=(HostCall&&) = delete;
  ~HostCall() = default;

  App* operator->() const { return app_; }
  explicit operator bool() const { return app_ != nullptr; }
  App* get() const { return app_; }

 private:
  std::optional<HostGate::Pass> owner_;
  std::optional<HostGate::Pass> holder_;
  App* app_ = nullptr;
};

}  // namespace jexobase
