#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

namespace jexobase {

class TakeDownBudget;
class ServiceUserObject;

// The service's user as lent, for one life of the service (Init to Uninit),
// to the objects the service makes over it. The service revokes the loan in
// Uninit: every object still holding it is taken down and lets go of the
// service's context and device-key provider, so that it answers as an
// object that is not initialised (its Init refused) and never reaches what
// the next Init replaces. An object that goes first gives the loan back
// once its destruction has taken it down.
//
// The revocation runs on the host's main thread; an object may be destroyed
// on any thread meanwhile, and is then freed once the revocation is done
// with it. One whose destruction is already under way when the revocation
// comes is waited for: its take-down still uses what the service lent. So
// is a call of an object under way on another thread: the object is taken
// down once it has returned. The wait is bounded; what a borrower uses is
// shared with the loan, which lets go of it only once the last borrower is
// done, so that a call or take-down still under way when the service goes
// on runs to its end over it, and frees it on its own thread.
class LentServiceUser {
 public:
  // `lent`: what the borrowers' calls and take-downs use of the service's.
  explicit LentServiceUser(std::shared_ptr<const void> lent);

  // False once revoked: the object must not be handed the service's user.
  bool Lend(ServiceUserObject& object);
  // The object's destruction begins: the revocation no longer reaches it,
  // and waits for its GiveBack instead.
  void Leave(ServiceUserObject& object);
  // The object's destruction no longer uses what the service lent.
  void GiveBack(ServiceUserObject& object);
  // Takes every borrower down once its calls under way on other threads
  // have returned and detaches it, then waits for the destructions under
  // way to give the loan back; later loans are refused. The waits (one may
  // sit in a host callback that waits for the thread revoking) take what is
  // left of the service's take-down `budget`, with no lock held. A borrower whose
  // calls outlast them is taken down, on the thread of the last of them,
  // once they have returned.
  void Revoke(const TakeDownBudget& budget);
  // The service's user is gone: no object is brought up over it any more.
  bool Revoked() const;
  // A revocation waits for the calls and destructions under way.
  bool Waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable given_back_;
  // Lent and not given back: idle, in a call, or being destroyed.
  std::set<ServiceUserObject*> borrowers_;
  // Of those, the ones whose destruction has begun.
  std::set<ServiceUserObject*> leaving_;
  bool revoked_ = false;
  bool waiting_ = false;
  // Let go of once revoked with no borrower left.
  std::shared_ptr<const void> lent_;

  // Under mutex_: what is to be let go of now, once the lock is released.
  std::shared_ptr<const void> doneWithLent();
};

}  // namespace jexobase
