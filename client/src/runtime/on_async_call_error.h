#pragma once

#include <memory>

namespace jexobase {

class Context;
class GlobalContext;

// Called by the asynchronous call runners when a call ends with an error,
// just before they queue that call's answer on the same Manager. For the
// codes that mean the host must look at the user's identity and
// devices first (a device still waiting for its approval flow, a demand to
// review devices) it queues an OnIdentityOrDeviceChangedTask on the user's
// Manager, so the host hears of the change before the failed answer; every
// other code is ignored. Throws the context's error when it has no Manager.
void onAsyncCallError(GlobalContext* gctx, std::shared_ptr<Context> const& ctx, int error_code);

}  // namespace jexobase
