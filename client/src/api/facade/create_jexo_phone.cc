#include "api/create_jexo_phone.h"

#include "core/public_call.h"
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
  // The destructor runs Uninit first.
  PublicCall::AtOutermost(phone, [phone] { delete phone; });
}

}  // namespace jexobase
