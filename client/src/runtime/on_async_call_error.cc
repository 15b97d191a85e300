#include "runtime/on_async_call_error.h"

#include <string>

#include "core/internal_error.h"
#include "core/jexo_app_manager_shutdown_exception.h"
#include "core/labeling_logger.h"
#include "core/log_level.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "runtime/on_identity_or_device_changed_task.h"

namespace jexobase {
namespace {

// The key-access error of a device whose approval flow is not completed.
constexpr int kErrorCodeDeviceApprovalRequired = 50005;
// Errors that demand a review of the user's devices first.
constexpr int kErrorCodeReviewDevicesFirst = 20001;

}  // namespace

void onAsyncCallError(GlobalContext* gctx, std::shared_ptr<Context> const& ctx, int error_code) {
  if (error_code != kErrorCodeDeviceApprovalRequired &&
      error_code != kErrorCodeReviewDevicesFirst) {
    return;
  }
  if (gctx == nullptr) {
    throw InternalError(1, "onAsyncCallError: gctx is a nullptr",
                        static_cast<InternalErrorExtendedCode>(70));
  }
  Manager* const manager = gctx->GetManager();
  try {
    manager->PushTask(ctx, std::make_unique<OnIdentityOrDeviceChangedTask>());
  } catch (JexoAppManagerShutdownException const& e) {
    // A worker may finish a failed call after the user was torn down; the
    // host no longer wants the notice.
    LabelingLogger(gctx->FindLog(), "onAsyncCallError")
        .Log(ctx, nullptr, "onAsyncCallError", __LINE__,
             std::string("not raising the change notice: ") + e.what(), LogLevel_Info);
  }
}

}  // namespace jexobase
