#pragma once

#include <memory>

#include "api/identity_and_devices.h"
#include "core/labeling_logger.h"
#include "runtime/contextified.h"

namespace jexobase {

class Context;
class GlobalContext;

// The signed-in user's identity with its devices, as the host shows it.
// Stand-in: loading fails until the listing arrives.
class UserInfo : public Contextified, public LabelingLogger {
 public:
  explicit UserInfo(GlobalContext* gctx);

  // Throws ClientException 1 for now.
  IdentityAndDevices LoadIdentityAndDevices(const std::shared_ptr<Context>& ctx);
};

}  // namespace jexobase
