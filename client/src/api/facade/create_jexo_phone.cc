#include "api/create_jexo_phone.h"

#include "core/shared_through_destroy.h"
#include "phone/runner.h"

namespace jexobase {

IJexoPhone* CreateJexoPhone() {
  try {
    return new phone::Runner();
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<IJexoPhone> CreateJexoPhoneShared() {
  return SharedThroughDestroy<IJexoPhone>(CreateJexoPhone(), DestroyJexoPhone);
}

void DestroyJexoPhone(IJexoPhone* phone) {
  if (phone == nullptr) return;
  // From inside a host callback of Heartbeat: that Heartbeat destroys the
  // runner as it unwinds.
  auto* runner = dynamic_cast<phone::Runner*>(phone);
  if (runner != nullptr && runner->DeferDestroy()) return;
  phone->Uninit();
  delete phone;
}

}  // namespace jexobase
