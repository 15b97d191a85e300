#pragma once

namespace jexobase {

class IAppCommon;

// IAppCommon::OnInitUserPersistentAuth forwards to the extended form, and
// IJexoApp's extended form forwards back to the plain one. On a host object
// that overrides neither, the two defaults would call each other until the
// stack overflows. Each of the two default bodies holds a guard while it
// forwards; the guard remembers, per thread, which default of which object is
// forwarding, so that when the partner default of the same object is entered
// from there, the call fails with the "not implemented" text of the
// operation the caller made instead.
class ForwardingCycleGuard {
 public:
  enum class Origin {
    kPlainInitAnswer,     // IAppCommon::OnInitUserPersistentAuth
    kExtendedInitAnswer,  // IJexoApp::OnInitUserPersistentAuthEx
  };

  // Throws std::runtime_error when the partner default of `app` is the one
  // forwarding on this thread right now.
  ForwardingCycleGuard(IAppCommon const* app, Origin origin);
  ~ForwardingCycleGuard();

  ForwardingCycleGuard(ForwardingCycleGuard const&) = delete;
  ForwardingCycleGuard& operator=(ForwardingCycleGuard const&) = delete;

 private:
  IAppCommon const* saved_app_;
  Origin saved_origin_;
};

}  // namespace jexobase
