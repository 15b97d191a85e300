#include "serviceuser/lent_service_user.h"

#include <memory>
#include <utility>
#include <vector>

#include "core/lifecycle.h"
#include "core/take_down_budget.h"
#include "serviceuser/service_user_object.h"

namespace jexobase {

LentServiceUser::LentServiceUser(std::shared_ptr<const void> lent) : lent_(std::move(lent)) {}

bool LentServiceUser::Lend(ServiceUserObject& object) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (revoked_) return false;
  borrowers_.insert(&object);
  return true;
}

void LentServiceUser::Leave(ServiceUserObject& object) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (borrowers_.count(&object) > 0) leaving_.insert(&object);
}

void LentServiceUser::GiveBack(ServiceUserObject& object) {
  std::shared_ptr<const void> done;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    borrowers_.erase(&object);
    leaving_.erase(&object);
    done = doneWithLent();
    given_back_.notify_all();
  }
  // The last borrower after the service went frees what it was lent here.
}

std::shared_ptr<const void> LentServiceUser::doneWithLent() {
  if (!revoked_ || !borrowers_.empty()) return nullptr;
  return std::move(lent_);
}

void LentServiceUser::Revoke(const TakeDownBudget& budget) {
  std::vector<std::pair<ServiceUserObject*, std::unique_ptr<Lifecycle::Use>>> borrowers;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    revoked_ = true;
    // A borrower still lent is alive: its destruction begins under this lock
    // (Leave) before it frees anything. Held from here on, it is freed only
    // once its hold ends below, whichever thread destroys it, also when its
    // destroy waits for a call on another thread, or for the outermost
    // public call there: that call may end after the service has gone. One
    // whose destruction is under way is left to it, and waited for below.
    for (ServiceUserObject* object : borrowers_) {
      if (leaving_.count(object) > 0) continue;
      if (std::unique_ptr<Lifecycle::Use> hold = object->lifecycle().HoldForTakeDown()) {
        borrowers.emplace_back(object, std::move(hold));
      }
    }
    waiting_ = true;
  }
  // Taken down without the lock: each calls the host, which may destroy a
  // borrower from there, or from another thread. A call of a borrower under
  // way on another thread reads what it was lent until it returns: the
  // borrower is taken down once its calls have, by the last of them when
  // they outlast the wait, and stays a borrower until then. Not one on this
  // thread: the service's take-down runs once its outermost public call has
  // returned.
  for (auto& [object, hold] : borrowers) {
    ServiceUserObject* const borrower = object;
    if (!borrower->lifecycle().WaitForTheOtherUses(budget)) {
      borrower->lifecycle().TakeDownAfterTheOtherUses(std::move(hold), [this, borrower] {
        borrower->leaveService();
        GiveBack(*borrower);
      });
      continue;
    }
    borrower->leaveService();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      borrowers_.erase(borrower);
    }
    hold.reset();
  }
  // What is left is being destroyed, or called, on other threads: its
  // take-down uses the service's context, provider and Manager until it
  // gives the loan back. Not on this one: a destruction's take-down runs as
  // a public call of its own, so an Uninit asked from its callbacks waits
  // until it ends.
  std::shared_ptr<const void> done;
  std::unique_lock<std::mutex> lock(mutex_);
  budget.WaitOn(given_back_, lock, [this] { return borrowers_.empty(); });
  waiting_ = false;
  done = doneWithLent();
  lock.unlock();
}

bool LentServiceUser::Revoked() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return revoked_;
}

bool LentServiceUser::Waiting() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

}  // namespace jexobase
