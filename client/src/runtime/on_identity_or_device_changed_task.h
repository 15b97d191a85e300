#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/identity_or_device_changed_data.h"
#include "runtime/task.h"

namespace jexobase {

// Tells the service's host that the user's identity or devices changed.
// Silently skipped on a Manager without a service app.
class OnIdentityOrDeviceChangedTask : public Task {
 public:
  explicit OnIdentityOrDeviceChangedTask(IdentityOrDeviceChangedData data = {});
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnIdentityOrDeviceChangedTask"; }

 private:
  IdentityOrDeviceChangedData data_;
};

}  // namespace jexobase
