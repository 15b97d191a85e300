#include "core/forwarding_cycle_guard.h"

#include "core/jexobase_throw_error.h"

namespace jexobase {
namespace {

struct Forwarding {
  IAppCommon const* app = nullptr;
  ForwardingCycleGuard::Origin origin = ForwardingCycleGuard::Origin::kPlainInitAnswer;
};

thread_local Forwarding t_forwarding;

}  // namespace

ForwardingCycleGuard::ForwardingCycleGuard(IAppCommon const* app, Origin origin)
    : saved_app_(t_forwarding.app), saved_origin_(t_forwarding.origin) {
  if (t_forwarding.app == app && t_forwarding.origin != origin) {
    // The partner default started this chain: the call the caller made is
    // the partner's operation, which the host implements in neither form.
    jexobase_throw_error(origin == Origin::kPlainInitAnswer
                             ? "OnInitUserPersistentAuthExnot implemented"
                             : "OnInitUserPersistentAuthnot implemented");
  }
  t_forwarding = {app, origin};
}

ForwardingCycleGuard::~ForwardingCycleGuard() { t_forwarding = {saved_app_, saved_origin_}; }

}  // namespace jexobase
