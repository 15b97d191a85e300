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
  std::set<ServiceUserObject*> borrowers;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    revoked_ = true;
    borrowers.swap(borrowers_);
  }
  // Taken down without the lock: each calls the host, which may destroy a
  // borrower from there (the destroy waits for the outermost public call,
  // so every borrower taken out here is still alive).
  for (ServiceUserObject* object : borrowers) object->leaveService();
}

}  // namespace jexobase
