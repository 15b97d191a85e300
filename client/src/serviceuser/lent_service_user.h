#pragma once

#include <mutex>
#include <set>

namespace jexobase {

class ServiceUserObject;

// The service's user as lent, for one life of the service (Init to Uninit),
// to the objects the service makes over it. The service revokes the loan in
// Uninit: every object still holding it is taken down and lets go of the
// service's context and device-key provider, so that it answers as an
// object that is not initialised (its Init refused) and never reaches what
// the service frees or the next Init replaces. An object that goes first
// gives the loan back.
//
// The revocation runs on the host's main thread; an object may be destroyed
// on any thread meanwhile, and is then freed once the revocation is done
// with it.
class LentServiceUser {
 public:
  // False once revoked: the object must not be handed the service's user.
  bool Lend(ServiceUserObject& object);
  void GiveBack(ServiceUserObject& object);
  // Takes every borrower down and detaches it; later loans are refused.
  void Revoke();

 private:
  std::mutex mutex_;
  std::set<ServiceUserObject*> borrowers_;
  bool revoked_ = false;
};

}  // namespace jexobase
