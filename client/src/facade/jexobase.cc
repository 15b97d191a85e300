#include "facade/jexobase.h"

#include <exception>
#include <utility>
#include <vector>

#include "api/create_jexobase.h"
#include "api/jexo_app_config_str_typ.h"
#include "core/client_exception.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/entry_call.h"
#include "core/exception_to_error_desc.h"
#include "core/git_sha1.h"
#include "core/host_gate.h"
#include "core/init_in_turn.h"
#include "core/public_call.h"
#include "devicekeys/global_context_with_device_key.h"
#include "devicekeys/memory_store_device_secret_storage_cache.h"
#include "facade/jexo_app_adapter.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "runtime/common_tasks.h"
#include "runtime/jexo_app_logger.h"
#include "runtime/manager.h"
#include "runtime/worker_thread.h"
#include "util/run_with_report_callback_err.h"
#include "util/sem_ver.h"

namespace jexobase {

namespace {
constexpr int kCodeMeetingNotFound = 1002;
}  // namespace

Jexobase::Jexobase()
    : LabelingLogger(&log_, "Jexobase"),
      lifecycle_([this] { uninit(); }, [this] { Uninit(); }, [this] { cutHostOff(); }),
      link_(std::make_shared<LifecycleLink>(lifecycle_)) {
  budget_clocks_.SetHost(g_systemClock);
  lifecycle_.BudgetTakeDownsOn(budget_clocks_);
}

Jexobase::~Jexobase() {
  const PublicCall call;
  link_->Sever();
  lifecycle_.Uninit();
  answers_.Release();
  cache_dir_.clear();
  manager_.reset();
  ja_.reset();
  log_.Install(nullptr);
  // The contexts still name the manager and adapter released above; their
  // destruction only frees what they own and calls neither.
  users_.clear();
  user_objects_.clear();
  device_secret_cache_.reset();
  meetings_.TakeAll();
  pool_.reset();
}

bool Jexobase::Init(IJexoApp* app, ISecretStore* secret_store, IMemoryStore* memory_store) {
  const PublicCall call;
  // The build lines reach the host once the facade counts as up.
  return InitInTurn(
      this, lifecycle_, Context::JB_MEETING, "Jexobase", app,
      [this, app, secret_store, memory_store] { return init(app, secret_store, memory_store); },
      [this](const std::shared_ptr<Context>& ctx) { logBuild(ctx); });
}

bool Jexobase::init(IJexoApp* app, ISecretStore* secret_store, IMemoryStore* memory_store) {
  try {
    const auto ctx = Context::NewMainThreadContext(Context::JB_MEETING);
    if (app == nullptr) {
      Log(ctx, nullptr, "Init", __LINE__, "Init called with app=nullptr", LogLevel_Error);
      return false;
    }
    if (secret_store == nullptr) {
      Log(ctx, nullptr, "Init", __LINE__, "Init called with secret_store=nullptr", LogLevel_Error);
      return false;
    }
    // Every host call of Init is made without init_mutex_: the host may call
    // back in from it (IsInited, say), and the lines it is handed reach it at
    // once. A failed read fails Init at the step that uses the directory.
    std::string cache_dir;
    std::exception_ptr config_error;
    try {
      cache_dir = CallHost(*lifecycle_.HostCalls(),
                           [app] { return app->GetConfigStr(JexoAppConfigStrTyp::CACHE_DIR); });
    } catch (...) {
      config_error = std::current_exception();
    }
    std::unique_lock<std::mutex> lock(init_mutex_);
    const bool had_logger = log_.HasTarget();
    try {
      initLocked(app, secret_store, memory_store, cache_dir, config_error);
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      // A started pool must be stopped before anything destroys it.
      if (pool_) {
        pool_->Stop();
        pool_.reset();
      }
      lock.unlock();
      lifecycle_.HostLinksMade();
      Log(ctx, nullptr, "Init", __LINE__,
          "Jexobase: error inside Init(): " + GetExceptionMessage(error), LogLevel_Error);
      // The default logger writes through the manager that the next Init
      // replaces.
      if (!had_logger) log_.Install(nullptr);
      // The manager and adapter may have been replaced before the failure.
      repointUserContexts();
      return false;
    }
    lock.unlock();
    lifecycle_.HostLinksMade();
    repointUserContexts();
    return true;
  } catch (...) {
    return false;
  }
}

void Jexobase::initLocked(IJexoApp* app, ISecretStore* secret_store, IMemoryStore* memory_store,
                          const std::string& cache_dir, const std::exception_ptr& config_error) {
  app_ = app;
  secret_store_ = secret_store;
  memory_store_ = memory_store;
  manager_ = std::make_shared<Manager>(app, secret_store);
  manager_->UseHostCalls(lifecycle_.HostCalls());
  ja_ = std::make_unique<JexoAppAdapter>(app, memory_store, manager_.get());
  if (!log_.HasTarget()) log_.Install(std::make_shared<JexoAppLogger>(manager_));
  auto pool = std::make_unique<WorkerThread>(&log_, manager_.get(), Context::NONE, 1);
  pool->Start("jexobase_worker");
  pool_ = std::move(pool);
  if (config_error) std::rethrow_exception(config_error);
  cache_dir_ = cache_dir;
  answers_.Open(&log_, app, lifecycle_.HostCalls());
  device_secret_cache_ = std::make_unique<MemoryStoreDeviceSecretStorageCache>(ja_.get());
  ++init_generation_;
}

void Jexobase::logBuild(const std::shared_ptr<Context>& ctx) {
  manager_->EmplaceOrRunTask<OnJexobaseLogTask>(ctx, g_GIT_SHA1, LogLevel_Info);
  Log(ctx, nullptr, "Init", __LINE__, g_GIT_SHA1, LogLevel_Info);
  Log(ctx, nullptr, "Init", __LINE__, "version: " + g_semversion.printf(), LogLevel_Info);
  Log(ctx, nullptr, "Init", __LINE__, " cache_dir: " + cache_dir_, LogLevel_Info);
}

bool Jexobase::IsInited() {
  const EntryCall call(lifecycle_);
  return isInited();
}

bool Jexobase::isInited() { return lifecycle_.Up(); }

void Jexobase::Uninit() {
  lifecycle_.AtOutermost(this, [this] { lifecycle_.Uninit(); });
}

// From its start the facade's callbacks find it going down: what they ask of
// it is refused.
void Jexobase::uninit() {
  const auto ctx = Context::NewMainThreadContext(Context::JB_MEETING);
  try {
    // Every wait of the take-down for what the host's other threads hold
    // shares the one budget its Uninit began, whatever the steps before the
    // queue's own waits spend, so that Uninit returns within a second.
    manager_->BeginTakeDown(lifecycle_.TakeDownBudgetOfThisLife());
    // Only this thread runs the host reads that the workers (the pool, the
    // meetings') may wait for: they fail at once, so the joins below end.
    manager_->FailAwaitedTasks();
    leaveMeetings(ctx);
    ja_->Shutdown(ctx);
    // Only this thread could deliver the answers the workers (the pool, the
    // users' telemetry) may wait for: with the layer closed they fail at once
    // as cancelled, so the joins below end.
    answers_.Close();
    pool_->Stop();
    pool_.reset();
    for (GlobalContext* gctx : userContexts()) gctx->Shutdown(ctx);
    releaseObjectsOverCurlyAndCache();
    manager_->Shutdown(ctx);
    answers_.Release();
  } catch (...) {
    Log(ctx, nullptr, "Uninit", __LINE__,
        ExceptionToErrorDesc("Uninit", std::current_exception()).printf(), LogLevel_Error);
  }
  Log(ctx, nullptr, "Uninit", __LINE__, "Uninit end.", LogLevel_Debug);
  std::lock_guard<std::mutex> lock(init_mutex_);
  log_.Install(nullptr);
}

void Jexobase::cutHostOff() {
  log_.Install(nullptr);
  std::lock_guard<std::mutex> lock(init_mutex_);
  if (manager_) manager_->CutHostOff();
  if (ja_) ja_->CutHostOff();
}

void Jexobase::leaveMeetings(const std::shared_ptr<Context>& ctx) {
  const std::vector<std::shared_ptr<MeetingAdapter>> meetings = meetings_.TakeAll();
  // Meetings leave without a facade lock held. Whatever one of them throws,
  // the others still leave and the teardown goes on, so that no running
  // pool is left behind.
  for (const auto& meeting : meetings) {
    try {
      meeting->GetMeeting()->Retire(ctx);
    } catch (...) {
      Log(ctx, nullptr, "Uninit", __LINE__,
          "leave error: " + GetExceptionMessage(std::current_exception()), LogLevel_Error);
    }
  }
}

void Jexobase::repointUserContexts() {
  // The manager and adapter the contexts named are gone; a meeting made
  // before the user's next sign-in would reach them.
  std::lock_guard<std::mutex> users_lock(users_mutex_);
  std::lock_guard<std::mutex> init_lock(init_mutex_);
  for (const auto& entry : users_) {
    entry.second->GetGCtx()->setJa(ja_.get());
    entry.second->GetGCtx()->setManager(manager_.get());
  }
}

std::vector<GlobalContext*> Jexobase::userContexts() {
  // Entries are never removed while the facade lives, so the pointers stay
  // valid after the lock is released.
  std::lock_guard<std::mutex> lock(users_mutex_);
  std::vector<GlobalContext*> contexts;
  contexts.reserve(users_.size());
  for (const auto& entry : users_) contexts.push_back(entry.second->GetGCtx());
  return contexts;
}

void Jexobase::Heartbeat() {
  const EntryCall call(lifecycle_);
  if (call.Up()) beat();
}

void Jexobase::beat() {
  if (!isInited()) return;
  const auto ctx = Context::NewMainThreadContext(Context::JB_MEETING);
  // Made on one of the library's threads, the beat is left to the host's
  // next one on a thread of its own.
  if (!ctx->IsMainThread()) return;
  try {
    heartbeat_logger_.Heartbeat([&](const std::string& line) {
      Log(ctx, nullptr, "Heartbeat", __LINE__, line, LogLevel_Debug);
    });
    carryOutLeftCalls();
    ja_->Pump(ctx);
    manager_->ExecuteQueue(ctx, false);
  } catch (...) {
    reportErr(ctx, ExceptionToErrorDesc("Heartbeat", std::current_exception()));
  }
}

void Jexobase::IncomingIPCMessage(const std::string& /*message*/) {}

void Jexobase::OnUserCompletedInputAuthInfo(const JxLxProxyServer& /*proxy*/, bool /*completed*/) {}

void Jexobase::pumpIPC(const std::shared_ptr<Context>& /*ctx*/) {}

void Jexobase::setLogger(std::unique_ptr<ILogger>&& logger) {
  if (log_.HasTarget()) {
    throw ClientException(1, std::string("setLogger") + ": " + "too late to set logger",
                          EXT_CODE_NONE);
  }
  log_.Install(std::shared_ptr<ILogger>(std::move(logger)));
}

void Jexobase::reportErr(const std::shared_ptr<Context>& ctx, const ErrorDesc& error) {
  try {
    const std::string text = error.printf();
    if (error.get_error_code() == kCodeMeetingNotFound) {
      Log(ctx, nullptr, "reportErr", __LINE__, text, LogLevel_Info);
      return;
    }
    try {
      std::lock_guard<std::mutex> lock(init_mutex_);
      if (ja_ && manager_) manager_->EmplaceTask<OnJexobaseErrorTask>(ctx, error);
    } catch (...) {
      // A shut-down manager refuses the report; the log lines still go out.
    }
    Log(ctx, nullptr, "reportErr", __LINE__, text, LogLevel_Error);
    Log(ctx, nullptr, "reportErr", __LINE__, text, LogLevel_Default);
  } catch (...) {
    // Reporting an error never fails its caller.
  }
}

bool Jexobase::runWithReportErr(const std::shared_ptr<Context>& ctx, const std::string& operation,
                                const std::function<void()>& fn) {
  return runWithReportCallbackErr(
      ctx, operation, fn,
      [this](const std::shared_ptr<Context>& c, const ErrorDesc& error) { reportErr(c, error); });
}

}  // namespace jexobase
