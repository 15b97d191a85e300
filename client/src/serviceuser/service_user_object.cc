#include "serviceuser/service_user_object.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "api/i_app_common.h"
#include "api/jexo_app_config_str_typ.h"
#include "core/client_exception.h"
#include "core/clock.h"
#include "core/exception_to_error_desc.h"
#include "core/git_sha1.h"
#include "core/host_gate.h"
#include "core/jexo_app_manager_shutdown_exception.h"
#include "core/log_level.h"
#include "devicekeys/device_key_provider.h"
#include "runtime/common_tasks.h"
#include "runtime/global_context.h"
#include "runtime/jexo_app_logger.h"
#include "runtime/manager.h"
#include "serviceuser/lent_service_user.h"
#include "util/sem_ver.h"

namespace jexobase {

namespace {

std::exception_ptr initRefusal(std::string const& text) {
  return std::make_exception_ptr(ClientException(1, "Init: " + text, EXT_CODE_NONE));
}

}  // namespace

ServiceUserObject::ServiceUserObject(Context::SourceApplication app, std::string const& name,
                                     std::uint64_t pool_size,
                                     sigchain_inbox::INotificationHandler* handler)
    : Contextified(nullptr),
      LabelingLogger(nullptr, name),
      app_(app),
      name_(name),
      pool_size_(pool_size),
      inbox_registration_(handler),
      lifecycle_([this] { takeDown(); }, [this] { askUninit(); }, [this] { cutHostOff(); }) {}

ServiceUserObject::~ServiceUserObject() = default;

void ServiceUserObject::SetGlobalContext(GlobalContext* gctx) {
  const std::lock_guard<std::mutex> lock(mutex_);
  refuseWhileInited(__func__);
  SetGCtx(gctx);
}

void ServiceUserObject::SetDeviceKeyProvider(DeviceKeyProvider* provider) {
  const std::lock_guard<std::mutex> lock(mutex_);
  refuseWhileInited(__func__);
  device_key_provider_ = provider;
}

bool ServiceUserObject::Borrow(std::shared_ptr<LentServiceUser> loan) {
  if (!loan->Lend(*this)) return false;
  const std::lock_guard<std::mutex> lock(mutex_);
  loan_ = std::move(loan);
  return true;
}

void ServiceUserObject::leaveService() {
  try {
    takeDown();
  } catch (...) {
    // Uninit reports its own failures; the object is let go either way.
  }
  takeBackLogger();
  const std::lock_guard<std::mutex> lock(mutex_);
  SetGCtx(nullptr);
  device_key_provider_ = nullptr;
  // The logger writes through the service's Manager, which the next Init
  // replaces: the object logs nowhere from now on. A call of it on another
  // thread may be writing a line: that line keeps the logger until it ends.
  SetLogger(nullptr);
  logger_.reset();
}

void ServiceUserObject::takeBackLogger() {
  GlobalContext* const gctx = GCtx();
  if (gctx != nullptr && logger_ && gctx->FindLog() == logger_.get()) {
    gctx->SetLog(nullptr);
  }
}

DeviceKeyProvider* ServiceUserObject::GetDeviceKeyProvider() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return device_key_provider_;
}

bool ServiceUserObject::isInited() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return inited_;
}

bool ServiceUserObject::isInitedAndAuthed() const {
  // An Uninit left pending (asked on a library thread, say) counts the
  // object as down at once, though its take-down has yet to run.
  if (!lifecycle_.Up()) return false;
  const std::lock_guard<std::mutex> lock(mutex_);
  return inited_ && authed_;
}

bool ServiceUserObject::isSignedInAs(UserID const& user) const {
  if (!isInitedAndAuthed()) return false;
  const std::lock_guard<std::mutex> lock(mutex_);
  return GCtx() != nullptr && GCtx()->GetUID() == user;
}

void ServiceUserObject::setAuthed(bool authed) {
  const std::lock_guard<std::mutex> lock(mutex_);
  authed_ = authed;
}

std::shared_ptr<Context> ServiceUserObject::mainThreadCtx() const {
  DeviceKeyProvider* const provider = GetDeviceKeyProvider();
  if (provider != nullptr) return provider->MainCtxAllowNoDeviceKey(app_);
  return Context::NewMainThreadContext(app_);
}

void ServiceUserObject::requireServiceSignedIn(const char* func) const {
  constexpr auto kServiceNotAuthed = static_cast<InternalErrorExtendedCode>(187);
  GlobalContext* const gctx = GCtx();
  // Once revoked, before the revocation has taken the object down and let go
  // of the context: an Init meanwhile would bring it up again under it.
  const bool service_gone = loan_ && loan_->Revoked();
  if (gctx == nullptr || service_gone || !gctx->IsInitedAndAuthed()) {
    throw ClientException(
        1, std::string(func) + ": InitUserPersistentAuth must first be called on the Service",
        kServiceNotAuthed);
  }
}

std::exception_ptr ServiceUserObject::init(IAppCommon* app, std::string const& no_app_text,
                                           std::function<bool()> const& register_app,
                                           std::function<void()> const& unregister_app) {
  std::exception_ptr failure;
  bool ran = false;
  const bool up = lifecycle_.Init(
      [&] {
        ran = true;
        failure = initSteps(app, no_app_text, register_app, unregister_app);
        return failure == nullptr;
      },
      [&](std::string const& reason) {
        failure = initRefusal(reason);
        Log(Context::NewMainThreadContext(app_), nullptr, "Init", __LINE__,
            "error inside Init(): " + reason, LogLevel_Error);
      });
  if (ran || failure) return failure;
  // Up already: the steps refuse a second Init, saying so.
  if (up) return initSteps(app, no_app_text, register_app, unregister_app);
  // A destroy was asked: the object comes up no more, and the host hears
  // nothing of it.
  return initRefusal("the object is being destroyed");
}

void ServiceUserObject::askUninit() {
  lifecycle_.AtOutermost(this, [this] { lifecycle_.Uninit(); });
}

std::exception_ptr ServiceUserObject::initSteps(IAppCommon* app, std::string const& no_app_text,
                                                std::function<bool()> const& register_app,
                                                std::function<void()> const& unregister_app) {
  const auto ctx = Context::NewMainThreadContext(app_);
  std::string cache_dir;
  std::exception_ptr config_error;
  if (app != nullptr) {
    try {
      cache_dir = CallHost(*lifecycle_.HostCalls(),
                           [app] { return app->GetConfigStr(JexoAppConfigStrTyp::CACHE_DIR); });
    } catch (...) {
      config_error = std::current_exception();
    }
  }

  std::exception_ptr failure;
  bool already_inited = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (inited_) {
      already_inited = true;
    } else if (app == nullptr) {
      return initRefusal(no_app_text);
    } else {
      failure = initLocked(config_error, register_app, unregister_app);
    }
  }
  // The lines reach the host at once: they are written once mutex_ is
  // released, so that the host may call back in from them.
  if (already_inited) {
    Log(ctx, nullptr, "Init", __LINE__, "already inited, aborting", LogLevel_Error);
    return initRefusal("already inited, aborting");
  }
  if (failure) {
    // Before the first logger exists a failure leaves no trace but its value.
    Log(ctx, nullptr, "Init", __LINE__, "error inside Init(): " + GetExceptionMessage(failure),
        LogLevel_Error);
    return failure;
  }
  Log(ctx, nullptr, "Init", __LINE__, g_GIT_SHA1, LogLevel_Default);
  Log(ctx, nullptr, "Init", __LINE__, "version: " + g_semversion.printf(), LogLevel_Info);
  Log(ctx, nullptr, "Init", __LINE__, " cache_dir: " + cache_dir, LogLevel_Info);
  return nullptr;
}

std::exception_ptr ServiceUserObject::initLocked(std::exception_ptr const& config_error,
                                                 std::function<bool()> const& register_app,
                                                 std::function<void()> const& unregister_app) {
  bool registered = false;
  try {
    requireServiceSignedIn("Init");
    if (config_error) std::rethrow_exception(config_error);
    if (!register_app()) {
      throw ClientException(1, "Init: another object of this kind is initialised over the service",
                            EXT_CODE_NONE);
    }
    registered = true;
    startPool();
    inited_ = true;
    return nullptr;
  } catch (...) {
    // A failed Init holds no slot that its Uninit, a no-op, would not free.
    if (registered) unregister_app();
    return std::current_exception();
  }
}

void ServiceUserObject::startPool() {
  Manager* const manager = GetManager();
  if (!logger_) {
    logger_ = std::make_shared<JexoAppLogger>(manager);
    SetSharedLogger(logger_);
  }
  if (!GCtx()->HasLog()) GCtx()->SetLog(logger_.get());

  pool_ = std::make_unique<WorkerThreadPool>(logger_.get(), manager, app_, pool_size_);
  pool_->Start(name_);
}

void ServiceUserObject::registerWithInbox(std::shared_ptr<Context> const& ctx) {
  pool_->PushTask(ctx, [this](std::shared_ptr<Context> const& worker_ctx) {
    inbox_registration_.Register(worker_ctx, GCtx());
  });
}

void ServiceUserObject::heartbeat() {
  if (isInited()) {
    const auto ctx = mainThreadCtx();
    try {
      heartbeat_logger_.Heartbeat([&](std::string const& line) {
        Log(ctx, nullptr, "Heartbeat", __LINE__, line, LogLevel_Debug);
      });
    } catch (...) {
      reportErr(ctx, ExceptionToErrorDesc("Heartbeat", std::current_exception()));
    }
  }
}

void ServiceUserObject::stopPool() {
  if (!pool_) return;
  pool_->Stop();
  pool_.reset();
}

void ServiceUserObject::uninit(std::function<void()> const& unregister_app) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!inited_) return;
    inited_ = false;
    authed_ = false;
  }
  const auto ctx = mainThreadCtx();
  Log(ctx, nullptr, "Uninit", __LINE__, "Uninit begin", LogLevel_Info);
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
  // The queue is the service's: only this object's own tasks are flushed.
  step([&] { GetManager()->FlushTasksOf(ctx, app_); });
  SetInstanceLabel("");
  step([&] {
    closeHostCalls();
    unregister_app();
  });
}

void ServiceUserObject::teardown() {
  // A revocation from now on must not reach the half-destroyed object; it
  // waits for the take-down below instead, which uses what the service lent.
  if (loan_) loan_->Leave(*this);
  try {
    takeDown();
  } catch (...) {
    // Uninit reports its own failures; the object goes either way.
  }
  try {
    // The pool's calls use everything below; they end first.
    stopPool();
  } catch (...) {
    // The object goes either way: a destructor lets nothing out.
  }
  try {
    inbox_registration_.Deregister(mainThreadCtx(), GCtx());
  } catch (...) {
    // The object goes either way; the inbox keeps no reference it knows of.
  }
  takeBackLogger();
  // Deleted without Uninit, the object frees the service's app slot it may
  // hold all the same; one the service took down has no context left.
  closeHostCalls();
  cutHostOff();
  if (loan_) loan_->GiveBack(*this);
}

void ServiceUserObject::closeHostCalls() {
  HostGate& gate = *lifecycle_.HostCalls();
  gate.AwaitCallsElsewhere(gate.Close(), *g_systemClock, HostGate::kCloseWait);
}

void ServiceUserObject::cutHostOff() {
  const std::lock_guard<std::mutex> lock(mutex_);
  GlobalContext* const gctx = GCtx();
  if (gctx != nullptr && gctx->HasManager()) releaseApp();
}

void ServiceUserObject::setLogger(std::unique_ptr<ILogger> logger) {
  if (logger_)
    throw ClientException(1, std::string(__func__) + ": too late to setLogger", EXT_CODE_NONE);
  logger_ = std::move(logger);
  SetSharedLogger(logger_);
}

void ServiceUserObject::queueAnswer(std::shared_ptr<Context> const& ctx,
                                    std::unique_ptr<Task> answer) const {
  try {
    GetManager()->PushTask(ctx, std::move(answer));
  } catch (JexoAppManagerShutdownException const&) {
    // Nobody is left to hear it.
  }
}

void ServiceUserObject::reportErr(std::shared_ptr<Context> const& ctx,
                                  ErrorDesc const& error) const {
  try {
    Log(ctx, nullptr, __func__, __LINE__, error.printf(), LogLevel_Error);
    GetManager()->EmplaceOrRunTask<OnJexobaseErrorTask>(ctx, error);
  } catch (...) {
    // Reporting an error must not raise another.
  }
}

void ServiceUserObject::refuseWhileInited(const char* call) const {
  if (inited_) throw ClientException(1, std::string(call) + ": already inited", EXT_CODE_NONE);
}

std::string UserDeviceLabel(std::string const& user, std::string const& hardware_id) {
  return "[u:" + user.substr(0, 5) + " d:" + hardware_id.substr(0, 5) + "]";
}

}  // namespace jexobase
