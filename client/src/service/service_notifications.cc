#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/entry_call.h"
#include "core/enum_names.h"
#include "core/log_level.h"
#include "core/time_format.h"
#include "core/trace_logger.h"
#include "runtime/background_task/background_task_manager.h"
#include "runtime/common_tasks.h"
#include "runtime/manager.h"
#include "runtime/on_identity_or_device_changed_task.h"
#include "service/merkle_refresh_task.h"
#include "service/service.h"
#include "service/service_tasks.h"
#include "util/jpns_push.h"

namespace jexobase {

namespace {

// Whether the push announces a change of the user's own chain or of an
// escrow administrator's chain; names must match byte for byte.
bool announcesChainChange(const std::string& name) {
  for (const char* chain_change : {kJPNSNameSelfSigchainUpdate, kJPNSNameAccountEscrowAdminUpdate,
                                   kJPNSNameEscrowAdminSigchainUpdate}) {
    if (name == chain_change) return true;
  }
  return false;
}

}  // namespace

void Service::OnJPNSConnect() {
  const EntryCall call(lifecycle_);
  if (!isInitedAndAuthed()) return;
  Log(mainThreadCtx(), nullptr, __func__, __LINE__, "", LogLevel_Info);
}

void Service::OnJPNSDisconnect() {
  const EntryCall call(lifecycle_);
  if (!isInitedAndAuthed()) return;
  Log(mainThreadCtx(), nullptr, __func__, __LINE__, "", LogLevel_Info);
}

void Service::OnJPNSPushData(const std::string& payload) {
  const EntryCall call(lifecycle_);
  if (!isInitedAndAuthed()) return;
  const std::shared_ptr<Context> ctx = mainThreadCtx();
  try {
    const JPNSPush push = JPNSPush::ParseJSON(payload);
    Log(ctx, nullptr, __func__, __LINE__,
        "received push: name: " + push.name + "; time: " + fmtTime(push.timestamp), LogLevel_Info);
    if (!announcesChainChange(push.name)) {
      Log(ctx, nullptr, __func__, __LINE__, "unrecognized JPNS push, not doing anything",
          LogLevel_Info);
      return;
    }
    bool triggered = false;
    {
      // Uninit, perhaps running on the main thread meanwhile, takes the
      // manager out under this lock before it shuts it down; a trigger
      // never waits, and one after the shut-down throws.
      const std::lock_guard<std::mutex> lock(state_mutex_);
      if (background_tasks_) {
        // Refresh now rather than at the task's next periodic run.
        background_tasks_->TriggerTaskOnce(kMerkleRefreshTaskName);
        triggered = true;
      }
    }
    if (!triggered) {
      Log(ctx, nullptr, __func__, __LINE__, "no background tasks running, push dropped",
          LogLevel_Info);
    }
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__, e.what(), LogLevel_Error);
  }
}

sigchain_inbox::HandlerType Service::GetSigchainInboxHandlerType() const {
  return sigchain_inbox::HandlerType::SERVICE;
}

void Service::OnSigchainIdentityOrDeviceChanged(const std::shared_ptr<Context>& context,
                                                std::uint64_t seqno) {
  Log(context, nullptr, __func__, __LINE__, "seqno: " + std::to_string(seqno), LogLevel_Debug);
  GetManager()->EmplaceTask<OnIdentityOrDeviceChangedTask>(context);
}

void Service::OnSigchainInboxDeviceApproved(const std::shared_ptr<Context>& context,
                                            std::uint64_t seqno, bool backup_key) {
  if (!isInitedAndAuthed()) return;
  const TraceLogger trace(
      context, "seqno: " + std::to_string(seqno) + " backup_key: " + to_string(backup_key), this,
      __func__, __LINE__);
  // The service's host app, whichever application the inbox's context
  // came from.
  const std::shared_ptr<Context> service_ctx = context->Clone();
  service_ctx->SetSrcApp(Context::JB_SERVICE);
  GetManager()->EmplaceOrRunTask<NotifyDeviceApprovedTask>(service_ctx,
                                                           DeviceApprovedInfo{backup_key});
}

void Service::OnSigchainInboxRequestEscrowConsent(const std::shared_ptr<Context>& context) {
  GetManager()->EmplaceTask<RequestEscrowConsentTask>(context);
}

}  // namespace jexobase
