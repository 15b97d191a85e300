#include "serviceuser/lent_service_user.h"

#include <memory>
#include <utility>
#include <vector>

#include "core/lifecycle.h"
#include "serviceuser/service_user_object.h"

namespace jexobase {

bool LentServiceUser::Lend(ServiceUserObject& object) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (revoked_) return false;
  borrowers_.insert(&object);
  return true;
}

void LentServiceUser::GiveBack(ServiceUserObject& object) {
  const std::lock_guard<std::mutex> lock(mutex_);
  borrowers_.erase(&object);
}

void LentServiceUser::Revoke() {
  std::vector<std::pair<ServiceUserObject*, std::unique_ptr<Lifecycle::Use>>> borrowers;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    revoked_ = true;
    // A borrower still lent is alive: its destruction gives the loan back
    // under this lock before it frees anything. Held from here on, it is
    // freed only once its hold ends below, whichever thread destroys it,
    // also when its destroy waits for a call on another thread, or for the
    // outermost public call there: that call may end after the service has
    // gone. One whose destroy is being carried out is left to it.
    for (ServiceUserObject* object : borrowers_) {
      if (std::unique_ptr<Lifecycle::Use> hold = object->lifecycle().HoldForTakeDown()) {
        borrowers.emplace_back(object, std::move(hold));
      }
    }
    borrowers_.clear();
  }
  // Taken down without the lock: each calls the host, which may destroy a
  // borrower from there, or from another thread.
  for (auto& [object, hold] : borrowers) {
    object->leaveService();
    hold.reset();
  }
}

}  // namespace jexobase
