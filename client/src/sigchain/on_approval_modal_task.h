#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/identity_changes.h"
#include "runtime/task.h"

namespace jexobase {

// Shows the service host the identity changes the user must approve.
// Silently skipped on a Manager without a service app.
class OnApprovalModalTask : public Task {
 public:
  explicit OnApprovalModalTask(IdentityChanges changes);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnApprovalModalTask"; }

 private:
  IdentityChanges changes_;
};

}  // namespace jexobase
