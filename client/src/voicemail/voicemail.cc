#include "voicemail/voicemail.h"

#include <exception>
#include <memory>
#include <string>

#include "api/device_approved_info.h"
#include "core/context.h"
#include "core/entry_call.h"
#include "core/enum_names.h"
#include "core/exception_to_error_desc.h"
#include "core/log_level.h"
#include "core/public_call.h"
#include "core/trace_logger.h"
#include "runtime/common_tasks.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "util/public_type_names.h"

namespace jexobase {

void DestroyVoicemail(voicemail::IVoicemail* voicemail) {
  Lifecycle::DestroyEntry<voicemail::Voicemail>(voicemail);
}

}  // namespace jexobase

namespace jexobase::voicemail {

namespace {

// Threads of the voicemail object's pool.
constexpr std::uint64_t kPoolSize = 1;

}  // namespace

Voicemail::Voicemail() : ServiceUserObject(Context::JB_VOICEMAIL, "Voicemail", kPoolSize, this) {}

Voicemail::~Voicemail() { teardown(); }

void Voicemail::WebServiceResponse(std::string const& /*response*/) {}

void Voicemail::IncomingIPCMessage(std::string const& /*message*/) {}

ErrorOrResult<std::nullptr_t> Voicemail::Init(IVoicemailApp* app) {
  const PublicCall call;
  // Queued behind an Uninit it answers success, as accepted.
  auto result = std::make_shared<ErrorOrResult<std::nullptr_t>>(nullptr);
  lifecycle().BehindPendingSteps(this, [this, app, result] {
    *result = initNow(app);
    return true;
  });
  return *result;
}

ErrorOrResult<std::nullptr_t> Voicemail::initNow(IVoicemailApp* app) {
  const std::exception_ptr failure = init(
      app, "no voicemail app",
      [&] { return GetManager()->ClaimVoicemailApp(this, app, lifecycle().HostCalls()); },
      [this] { GetManager()->ReleaseVoicemailApp(this); });
  if (failure) return ExceptionToErrorDesc("Init", failure);
  return nullptr;
}

void Voicemail::InitUserPersistentAuth(UserID const& /*user*/, std::string const& /*hardware_id*/,
                                       std::string const& /*access_token*/,
                                       std::string const& /*key_server_address*/,
                                       InitUserPersistentAuthOptions const& options) {
  const EntryCall call(lifecycle());
  InitUserPersistentAuth(options);
}

void Voicemail::InitUserPersistentAuth(InitUserPersistentAuthOptions const& options) {
  const PublicCall call;
  lifecycle().BehindPendingSteps(this, [this, options] {
    signIn(options);
    return true;
  });
}

void Voicemail::signIn(InitUserPersistentAuthOptions const& options) {
  const EntryCall call(lifecycle());
  if (!isInited()) return;
  const auto ctx = mainThreadCtx();
  GlobalContext* const gctx = GCtx();
  const UserID user = gctx->GetUID();
  const std::string hardware_id = gctx->GetHardwareID();
  const TraceLogger trace(ctx, "uid: " + user + " hwid: " + hardware_id + to_string(options), this,
                          "InitUserPersistentAuth", __LINE__);
  SetInstanceLabel(UserDeviceLabel(user, hardware_id));

  bool success = false;
  std::string error_text;
  try {
    authenticate(ctx);
    success = true;
  } catch (...) {
    error_text =
        ExceptionToErrorDesc("InitUserPersistentAuth", std::current_exception()).get_error_msg();
    setAuthed(false);
  }
  queueAnswer(ctx, std::make_unique<OnInitUserPersistentAuthTask>(
                       user, hardware_id, std::string(), std::string(), success, error_text));
}

void Voicemail::authenticate(std::shared_ptr<Context> const& ctx) {
  requireServiceSignedIn("InitUserPersistentAuth");
  setAuthed(true);
  registerWithInbox(ctx);
}

bool Voicemail::InitUserPersistentAuthComplete() {
  const EntryCall call(lifecycle());
  return isInitedAndAuthed();
}

bool Voicemail::InitUserPersistentAuthComplete(UserID const& user) {
  const EntryCall call(lifecycle());
  return isSignedInAs(user);
}

void Voicemail::Heartbeat() {
  const EntryCall call(lifecycle());
  heartbeat();
}

void Voicemail::Uninit() { askUninit(); }

void Voicemail::takeDown() {
  uninit([this] { releaseApp(); });
}

void Voicemail::releaseApp() { GetManager()->ReleaseVoicemailApp(this); }

sigchain_inbox::HandlerType Voicemail::GetSigchainInboxHandlerType() const {
  return sigchain_inbox::HandlerType::VOICEMAIL;
}

// Runs on the inbox's thread while it holds its lock: it only reads the
// readiness flags and hands a task to the Manager, which runs it at once
// when that thread is the host's main thread.
void Voicemail::OnSigchainInboxDeviceApproved(std::shared_ptr<Context> const& ctx,
                                              std::uint64_t seqno, bool by_backup_key) {
  if (!isInitedAndAuthed()) return;
  const TraceLogger trace(
      ctx, "seqno: " + std::to_string(seqno) + " backup_key: " + to_string(by_backup_key), this,
      __func__, __LINE__);
  // The voicemail host app, whichever application the inbox's context came
  // from.
  const std::shared_ptr<Context> voicemail_ctx = ctx->Clone();
  voicemail_ctx->SetSrcApp(Context::JB_VOICEMAIL);
  GetManager()->EmplaceOrRunTask<NotifyDeviceApprovedTask>(voicemail_ctx,
                                                           DeviceApprovedInfo{by_backup_key});
}

}  // namespace jexobase::voicemail
