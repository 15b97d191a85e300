#include "email/jxmail.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "api/jexo_app_config_str_typ.h"
#include "contacts/sql_contact_storage.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/enum_names.h"
#include "core/exception_to_error_desc.h"
#include "core/git_sha1.h"
#include "core/log_level.h"
#include "core/trace_logger.h"
#include "email/sigchain_email_key_finder.h"
#include "runtime/common_tasks.h"
#include "runtime/global_context.h"
#include "runtime/jexo_app_logger.h"
#include "runtime/manager.h"
#include "util/sem_ver.h"

namespace jexobase {

void DestroyJxmail(jxmail::IJxmail* jxmail) {
  if (jxmail == nullptr) return;
  jxmail->Uninit();
  delete jxmail;
}

}  // namespace jexobase

namespace jexobase::jxmail {

namespace {

ClientException clientError(std::string const& func, std::string const& text,
                            InternalErrorExtendedCode ext_code = EXT_CODE_NONE) {
  return ClientException(1, func + ": " + text, ext_code);
}

}  // namespace

Jxmail::Jxmail() : LentUserContext(Context::JB_JXMAIL), LabelingLogger(nullptr, "Jxmail") {}

Jxmail::~Jxmail() {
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

void Jxmail::WebServiceResponse(std::string const& /*response*/) {}

void Jxmail::IncomingIPCMessage(std::string const& /*message*/) {}

void Jxmail::Init(IJxmailApp* app, ISecretStore* secret_store) {
  const auto ctx = Context::NewMainThreadContext(Context::JB_JXMAIL);
  // Asked before mutex_ is taken: a host that calls back into the object from
  // here must not deadlock.
  std::string cache_dir;
  std::exception_ptr config_error;
  if (app != nullptr && secret_store != nullptr) {
    try {
      cache_dir = app->GetConfigStr(JexoAppConfigStrTyp::CACHE_DIR);
    } catch (...) {
      config_error = std::current_exception();
    }
  }

  const std::lock_guard<std::mutex> lock(mutex_);
  if (inited_) {
    Log(ctx, nullptr, __func__, __LINE__, "already inited, aborting", LogLevel_Error);
    return;
  }
  if (app == nullptr || secret_store == nullptr) return;
  try {
    requireServiceSignedIn(__func__);
    if (config_error) std::rethrow_exception(config_error);
    initLocked(ctx, app, cache_dir);
    inited_ = true;
  } catch (...) {
    // Before the first logger exists a failure leaves no trace.
    if (logger_) {
      Log(ctx, nullptr, __func__, __LINE__,
          "error inside Init(): " + GetExceptionMessage(std::current_exception()), LogLevel_Error);
    }
  }
}

void Jxmail::initLocked(std::shared_ptr<Context> const& ctx, IJxmailApp* app,
                        std::string const& cache_dir) {
  Manager* const manager = GetManager();
  manager->SetJxmailApp(app);
  if (!logger_) {
    logger_ = std::make_unique<JexoAppLogger>(manager);
    // No other thread logs through this object yet: the pool is made below
    // and the inbox knows the object only after InitUserPersistentAuth.
    SetLogger(logger_.get());
  }
  if (!GCtx()->HasLog()) GCtx()->SetLog(logger_.get());

  pool_ =
      std::make_unique<WorkerThreadPool>(logger_.get(), manager, Context::JB_JXMAIL, pool_size_);
  pool_->Start("Jxmail");

  Log(ctx, nullptr, "Init", __LINE__, g_GIT_SHA1, LogLevel_Default);
  Log(ctx, nullptr, "Init", __LINE__, "version: " + g_semversion.printf(), LogLevel_Info);
  Log(ctx, nullptr, "Init", __LINE__, " cache_dir: " + cache_dir, LogLevel_Info);
}

void Jxmail::InitUserPersistentAuth(UserID const& user, std::string const& hardware_id,
                                    std::string const& access_token,
                                    std::string const& key_server_address,
                                    InitUserPersistentAuthOptions const& options) {
  if (!isInited()) return;
  const auto ctx = mainThreadCtx();
  const TraceLogger trace(ctx,
                          "keyserver: " + key_server_address + " uid: " + user +
                              " hwid: " + hardware_id + to_string(options),
                          this, __func__, __LINE__);
  SetInstanceLabel(UserDeviceLabel(user, hardware_id));

  bool success = false;
  std::string error_text;
  try {
    authenticate(ctx, user, hardware_id, options);
    success = true;
  } catch (...) {
    error_text = ExceptionToErrorDesc(__func__, std::current_exception()).get_error_msg();
    setAuthed(false);
  }
  GetManager()->PushTask(ctx, std::make_unique<OnInitUserPersistentAuthTask>(
                                  GCtx()->GetUID(), GCtx()->GetHardwareID(), access_token,
                                  key_server_address, success, error_text));
}

void Jxmail::authenticate(std::shared_ptr<Context> const& ctx, UserID const& user,
                          std::string const& hardware_id,
                          InitUserPersistentAuthOptions const& options) {
  constexpr char kFunc[] = "InitUserPersistentAuth";
  requireServiceSignedIn(kFunc);
  GlobalContext* const gctx = GCtx();
  const UserID context_user = gctx->GetUID();
  if (context_user != user) {
    throw clientError(
        kFunc, "GCtx previously inited with " + context_user + " unable to re-init with " + user);
  }
  const std::string context_hardware_id = gctx->GetHardwareID();
  if (context_hardware_id != hardware_id) {
    throw clientError(kFunc, "GCtx previously inited hardware ID " + context_hardware_id +
                                 " unable to re-init with " + hardware_id);
  }
  if (!contact_storage_) contact_storage_ = std::make_unique<contacts::SQLContactStorage>(gctx);
  own_address_ = NormalizedJxmailAddress(options.email_opts);
  if (!key_finder_) {
    Log(ctx, nullptr, kFunc, __LINE__, "making sigchain keyfinder", LogLevel_Info);
    key_finder_ = std::make_unique<SigchainEmailKeyFinder>(gctx);
  }
  setAuthed(true);
  // The inbox takes handlers on worker threads only.
  pool_->PushTask(ctx, [this](std::shared_ptr<Context> const& worker_ctx) {
    inbox_registration_.Register(worker_ctx, GCtx());
  });
}

bool Jxmail::InitUserPersistentAuthComplete(UserID const& user) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return inited_ && GCtx() != nullptr && GCtx()->GetUID() == user && authed_;
}

void Jxmail::Heartbeat() {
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

void Jxmail::stopPool() {
  if (!pool_) return;
  pool_->Stop();
  pool_.reset();
}

void Jxmail::Uninit() {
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
  step([&] { GetManager()->SetJxmailApp(nullptr); });
}

sigchain_inbox::HandlerType Jxmail::GetSigchainInboxHandlerType() const {
  return sigchain_inbox::HandlerType::JXMAIL;
}

void Jxmail::SetClock(IClock* clock) {
  if (isInited()) GCtx()->setClock(clock);
}

void Jxmail::setLogger(std::unique_ptr<ILogger> logger) {
  if (logger_) throw clientError(__func__, "too late to setLogger");
  logger_ = std::move(logger);
  // Before the first Init no other thread logs through this object.
  SetLogger(logger_.get());
}

void Jxmail::setKeyFinder(std::unique_ptr<IEmailKeyFinder> key_finder) {
  if (key_finder_) throw clientError(__func__, "must be called before InitUserPersistentAuth");
  key_finder_ = std::move(key_finder);
}

void Jxmail::reportErr(std::shared_ptr<Context> const& ctx, ErrorDesc const& error) const {
  try {
    Log(ctx, nullptr, __func__, __LINE__, error.printf(), LogLevel_Error);
    GetManager()->EmplaceOrRunTask<OnJexobaseErrorTask>(ctx, error);
  } catch (...) {
    // Reporting an error must not raise another.
  }
}

}  // namespace jexobase::jxmail
