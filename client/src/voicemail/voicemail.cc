#include "voicemail/voicemail.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "api/jexo_app_config_str_typ.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/enum_names.h"
#include "core/exception_to_error_desc.h"
#include "core/git_sha1.h"
#include "core/log_level.h"
#include "core/trace_logger.h"
#include "runtime/common_tasks.h"
#include "runtime/global_context.h"
#include "runtime/jexo_app_logger.h"
#include "runtime/manager.h"
#include "service/device_approved_info.h"
#include "util/sem_ver.h"

namespace jexobase {

void DestroyVoicemail(voicemail::IVoicemail* voicemail) {
  if (voicemail == nullptr) return;
  voicemail->Uninit();
  delete voicemail;
}

}  // namespace jexobase

namespace jexobase::voicemail {

namespace {

// The error value of a refused Init.
ErrorDesc initError(std::string const& text) {
  return ExceptionToErrorDesc(
      "Init", std::make_exception_ptr(ClientException(1, "Init: " + text, EXT_CODE_NONE)));
}

}  // namespace

Voicemail::Voicemail()
    : LentUserContext(Context::JB_VOICEMAIL), LabelingLogger(nullptr, "Voicemail") {}

Voicemail::~Voicemail() {
  // The pool's calls use everything below; they end first.
  stopPool();
  try {
    inbox_registration_.Deregister(mainThreadCtx(), GCtx());
  } catch (...) {
    // The object goes either way; the inbox keeps no reference it knows of.
  }
  GlobalContext* const gctx = GCtx();
  if (gctx != nullptr && logger_ && gctx->HasLog() && gctx->GetLog() == logger_.get()) {
    gctx->SetLog(nullptr);
  }
}

void Voicemail::WebServiceResponse(std::string const& /*response*/) {}

void Voicemail::IncomingIPCMessage(std::string const& /*message*/) {}

ErrorOrResult<std::nullptr_t> Voicemail::Init(IVoicemailApp* app) {
  const auto ctx = Context::NewMainThreadContext(Context::JB_VOICEMAIL);
  // Asked before mutex_ is taken: a host that calls back into the object from
  // here must not deadlock.
  std::string cache_dir;
  std::exception_ptr config_error;
  if (app != nullptr) {
    try {
      cache_dir = app->GetConfigStr(JexoAppConfigStrTyp::CACHE_DIR);
    } catch (...) {
      config_error = std::current_exception();
    }
  }

  const std::lock_guard<std::mutex> lock(mutex_);
  if (inited_) {
    Log(ctx, nullptr, __func__, __LINE__, "already inited, aborting", LogLevel_Error);
    return initError("already inited, aborting");
  }
  if (app == nullptr) return initError("no voicemail app");
  try {
    requireServiceSignedIn(__func__);
    if (config_error) std::rethrow_exception(config_error);
    initLocked(ctx, app, cache_dir);
    inited_ = true;
    return nullptr;
  } catch (...) {
    const ErrorDesc error = ExceptionToErrorDesc(__func__, std::current_exception());
    // Before the first logger exists a failure leaves no trace but its value.
    if (logger_) {
      Log(ctx, nullptr, __func__, __LINE__,
          "error inside Init(): " + GetExceptionMessage(std::current_exception()), LogLevel_Error);
    }
    return error;
  }
}

void Voicemail::initLocked(std::shared_ptr<Context> const& ctx, IVoicemailApp* app,
                           std::string const& cache_dir) {
  Manager* const manager = GetManager();
  manager->SetVoicemailApp(app);
  if (!logger_) {
    logger_ = std::make_unique<JexoAppLogger>(manager);
    // No other thread logs through this object yet: the pool is made below
    // and the inbox knows the object only after InitUserPersistentAuth.
    SetLogger(logger_.get());
  }
  if (!GCtx()->HasLog()) GCtx()->SetLog(logger_.get());

  pool_ =
      std::make_unique<WorkerThreadPool>(logger_.get(), manager, Context::JB_VOICEMAIL, pool_size_);
  pool_->Start("Voicemail");

  Log(ctx, nullptr, "Init", __LINE__, g_GIT_SHA1, LogLevel_Default);
  Log(ctx, nullptr, "Init", __LINE__, "version: " + g_semversion.printf(), LogLevel_Info);
  Log(ctx, nullptr, "Init", __LINE__, " cache_dir: " + cache_dir, LogLevel_Info);
}

void Voicemail::InitUserPersistentAuth(UserID const& /*user*/, std::string const& /*hardware_id*/,
                                       std::string const& /*access_token*/,
                                       std::string const& /*key_server_address*/,
                                       InitUserPersistentAuthOptions const& options) {
  InitUserPersistentAuth(options);
}

void Voicemail::InitUserPersistentAuth(InitUserPersistentAuthOptions const& options) {
  if (!isInited()) return;
  const auto ctx = mainThreadCtx();
  GlobalContext* const gctx = GCtx();
  const UserID user = gctx->GetUID();
  const std::string hardware_id = gctx->GetHardwareID();
  const TraceLogger trace(ctx, "uid: " + user + " hwid: " + hardware_id + to_string(options), this,
                          __func__, __LINE__);
  SetInstanceLabel(UserDeviceLabel(user, hardware_id));

  bool success = false;
  std::string error_text;
  try {
    authenticate(ctx);
    success = true;
  } catch (...) {
    error_text = ExceptionToErrorDesc(__func__, std::current_exception()).get_error_msg();
    setAuthed(false);
  }
  GetManager()->PushTask(
      ctx, std::make_unique<OnInitUserPersistentAuthTask>(user, hardware_id, std::string(),
                                                          std::string(), success, error_text));
}

void Voicemail::authenticate(std::shared_ptr<Context> const& ctx) {
  requireServiceSignedIn("InitUserPersistentAuth");
  setAuthed(true);
  // The inbox takes handlers on worker threads only.
  pool_->PushTask(ctx, [this](std::shared_ptr<Context> const& worker_ctx) {
    inbox_registration_.Register(worker_ctx, GCtx());
  });
}

bool Voicemail::InitUserPersistentAuthComplete() { return isInitedAndAuthed(); }

bool Voicemail::InitUserPersistentAuthComplete(UserID const& user) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return inited_ && authed_ && GCtx() != nullptr && GCtx()->GetUID() == user;
}

void Voicemail::Heartbeat() {
  if (!isInited()) return;
  const auto ctx = mainThreadCtx();
  try {
    heartbeat_logger_.Heartbeat([&](std::string const& line) {
      Log(ctx, nullptr, "Heartbeat", __LINE__, line, LogLevel_Debug);
    });
  } catch (...) {
    reportErr(ctx, ExceptionToErrorDesc(__func__, std::current_exception()));
  }
}

void Voicemail::stopPool() {
  if (!pool_) return;
  pool_->Stop();
  pool_.reset();
}

void Voicemail::Uninit() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!inited_) return;
    inited_ = false;
    authed_ = false;
  }
  const auto ctx = mainThreadCtx();
  Log(ctx, nullptr, __func__, __LINE__, "Uninit begin", LogLevel_Info);
  // Each step runs even when an earlier one failed.
  const auto step = [&](std::function<void()> const& fn) {
    try {
      fn();
    } catch (...) {
      Log(ctx, nullptr, "Uninit", __LINE__,
          ExceptionToErrorDesc("Uninit", std::current_exception()).printf(), LogLevel_Error);
    }
  };
  step([&] {
    if (pool_) {
      stopPool();
    } else {
      Log(ctx, nullptr, "Uninit", __LINE__, "Worker thread was not running", LogLevel_Debug);
    }
  });
  step([&] { inbox_registration_.Deregister(ctx, GCtx()); });
  step([&] { GetManager()->ExecuteQueue(ctx, true); });
  SetInstanceLabel("");
  step([&] { GetManager()->SetVoicemailApp(nullptr); });
}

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

void Voicemail::reportErr(std::shared_ptr<Context> const& ctx, ErrorDesc const& error) const {
  try {
    Log(ctx, nullptr, __func__, __LINE__, error.printf(), LogLevel_Error);
    GetManager()->EmplaceOrRunTask<OnJexobaseErrorTask>(ctx, error);
  } catch (...) {
    // Reporting an error must not raise another.
  }
}

}  // namespace jexobase::voicemail
