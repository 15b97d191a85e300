#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/secret_store_tasks.h"
#include "runtime/task.h"

namespace jexobase::testing {

// A sign-out's notice to the host: it fails when a deletion it waits behind
// went unrun. `fails_unrun`: handed to the queue on its own, as a sign-out
// hands it once its deletions are gone, it fails to the host when the queue
// drops it unrun.
class SignOutNotice final : public Task {
 public:
  explicit SignOutNotice(std::shared_ptr<AwaitedDeletions> deletions, bool fails_unrun = false)
      : deletions_(std::move(deletions)), fails_unrun_(fails_unrun) {}
  std::vector<std::unique_ptr<Task>> Run(TaskInput const&) override {
    deletions_->CheckGone("SignOutNotice");
    return {};
  }
  std::string GetType() const override { return "SignOutNotice"; }
  bool CallsHostApp() const override { return false; }
  bool FailsUnrun() const override { return fails_unrun_; }

 private:
  const std::shared_ptr<AwaitedDeletions> deletions_;
  const bool fails_unrun_;
};

}  // namespace jexobase::testing
