#include "api/create_jexo_phone.h"

#include "core/lifecycle.h"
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

void DestroyJexoPhone(IJexoPhone* phone) { Lifecycle::DestroyEntry<phone::Runner>(phone); }

}  // namespace jexobase
