#include "serviceuser/lent_service_user.h"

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
  // Held throughout: a borrower giving the loan back from another thread
  // waits until it has been detached, and is never detached once gone.
  const std::lock_guard<std::mutex> lock(mutex_);
  revoked_ = true;
  for (ServiceUserObject* object : borrowers_) object->leaveService();
  borrowers_.clear();
}

}  // namespace jexobase
