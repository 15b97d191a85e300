#include "service/user_info.h"

#include "core/client_exception.h"
#include "service/not_available.h"

namespace jexobase {

UserInfo::UserInfo(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(Contextified::GetLog(), "UserInfo") {}

IdentityAndDevices UserInfo::LoadIdentityAndDevices(const std::shared_ptr<Context>&) {
  throw ClientException(1, notAvailableText("LoadIdentityAndDevices"), EXT_CODE_NONE);
}

}  // namespace jexobase
