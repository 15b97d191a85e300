#include "devicekeys/lent_user_context.h"

#include <string>

#include "core/client_exception.h"

namespace jexobase {

void LentUserContext::SetGlobalContext(GlobalContext* gctx) {
  refuseAfterInit(__func__);
  gctx_ = gctx;
}

void LentUserContext::SetDeviceKeyProvider(DeviceKeyProvider* provider) {
  refuseAfterInit(__func__);
  provider_ = provider;
}

void LentUserContext::refuseAfterInit(const char* call) const {
  if (inited_) throw ClientException(1, std::string(call) + ": already inited", EXT_CODE_NONE);
}

}  // namespace jexobase
