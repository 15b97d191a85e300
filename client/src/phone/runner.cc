#include "phone/runner.h"

#include <exception>
#include <utility>

#include "api/create_jexo_phone.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/entry_call.h"
#include "core/exception_to_error_desc.h"
#include "core/git_sha1.h"
#include "core/init_in_turn.h"
#include "core/public_call.h"
#include "core/trace_logger.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/i_device_key_poster.h"
#include "devicekeys/local_device_secret_storage_cache.h"
#include "devicekeys/phase1_device_key_poster.h"
#include "instrumenters/performance_instrumenter.h"
#include "raradiver/i_raradiver_client.h"
#include "runtime/common_tasks.h"
#include "runtime/global_context.h"
#include "runtime/jexo_app_logger.h"
#include "runtime/manager.h"
#include "runtime/worker_thread.h"
#include "telemetry/telemetry.h"
#include "transport/rest_raradiver_client.h"
#include "util/sem_ver.h"

namespace jexobase::phone {

namespace {

constexpr std::size_t kLabelIDLength = 5;

// "[u:abc d:phone]": the first characters of each id, a shorter id whole.
std::string instanceLabel(const UserID& user, const std::string& hardware_id) {
  const std::string& uid = user;
  return "[u:" + uid.substr(0, kLabelIDLength) + " d:" + hardware_id.substr(0, kLabelIDLength) +
         "]";
}

// One sign-in's claim to set the user up, for as long as it lives: taken
// only when no other sign-in holds it.
class SignInTurn {
 public:
  explicit SignInTurn(std::atomic<bool>& signing_in)
      : signing_in_(signing_in), taken_(!signing_in.exchange(true)) {}
  ~SignInTurn() {
    if (taken_) signing_in_ = false;
  }
  SignInTurn(const SignInTurn&) = delete;
  SignInTurn& operator=(const SignInTurn&) = delete;
  bool Taken() const { return taken_; }

 private:
  std::atomic<bool>& signing_in_;
  const bool taken_;
};

}  // namespace

Runner::Runner()
    : Contextified(nullptr),
      LabelingLogger(&log_, "phone::Runner"),
      lifecycle_([this] { uninit(); }, [this] { Uninit(); }, [this] { cutHostOff(); }) {
  lifecycle_.BudgetTakeDownsOn(budget_clocks_);
}

Runner::~Runner() {
  const PublicCall call;
  lifecycle_.Uninit();
}

bool Runner::isInited() const { return lifecycle_.Up(); }

std::shared_ptr<Context> Runner::mainThreadCtx() const {
  if (!device_key_provider_) return Context::NewMainThreadContext(Context::JB_PHONE);
  return device_key_provider_->MainCtxAllowNoDeviceKey(Context::JB_PHONE);
}

void Runner::SetServerKeysSettings(ServerKeysSettings settings) {
  server_keys_settings_ = std::move(settings);
}

void Runner::SetClock(IClock* clock) {
  clock_ = clock;
  if (gctx_) {
    gctx_->setClock(clock);
    budget_clocks_.SetHost(clock);
  }
}

void Runner::SetSteadyClock(IClock* clock) { budget_clocks_.SetSteady(clock); }

void Runner::Init(IJexoPhoneApp* app, ISecretStore* secret_store) {
  const PublicCall call;
  InitInTurn(this, lifecycle_, Context::JB_PHONE, "phone::Runner", app, [this, app, secret_store] {
    init(app, secret_store);
    return logger_ != nullptr;
  });
}

void Runner::init(IJexoPhoneApp* app, ISecretStore* secret_store) {
  try {
    // Without a host there is nowhere to report to, and every task would
    // reach a null app.
    if (app == nullptr || secret_store == nullptr) return;
    const auto ctx = Context::NewMainThreadContext(Context::JB_PHONE);
    try {
      initObjects(app, secret_store);
      lifecycle_.HostLinksMade();
      Log(ctx, nullptr, "Init", __LINE__, g_GIT_SHA1, LogLevel_Info);
      Log(ctx, nullptr, "Init", __LINE__, "version: " + g_semversion.printf(), LogLevel_Info);
    } catch (...) {
      lifecycle_.HostLinksMade();
      Log(ctx, nullptr, "Init", __LINE__,
          "phone::Runner: error inside Init(): " + GetExceptionMessage(std::current_exception()),
          LogLevel_Error);
      // A half-made runner is not one that its host can use.
      log_.Install(nullptr);
      logger_.reset();
    }
  } catch (...) {
    // Nothing reaches the host.
  }
}

void Runner::initObjects(IJexoPhoneApp* app, ISecretStore* secret_store) {
  // No answer's failure report may read what is replaced below.
  answers_.Release();
  gctx_ = std::make_unique<GlobalContext>();
  if (clock_ != nullptr) gctx_->setClock(clock_);
  // Before a first Init there is no host clock: the steady one alone bounds
  // a take-down.
  budget_clocks_.SetHost(gctx_->GetClock());
  device_key_provider_ = std::make_unique<DeviceKeyProvider>(nullptr);
  std::shared_ptr<Manager> last = std::make_shared<Manager>(app, secret_store);
  last->UseHostCalls(lifecycle_.HostCalls());
  {
    const std::lock_guard<std::mutex> lock(manager_mutex_);
    manager_.swap(last);
  }
  last.reset();
  logger_ = std::make_shared<JexoAppLogger>(manager_);
  log_.Install(logger_);
  device_secret_cache_ = std::make_unique<LocalDeviceSecretStorageCache>();
  // Packs that waited for a call of the earlier sign-in are not this one's.
  calls_.ClearQueued();
  answers_.Open(&log_, app, lifecycle_.HostCalls());
  SetGCtx(gctx_.get());
  SetInstanceLabel("");
  gctx_->SetLog(&log_);
  gctx_->setManager(manager_.get());
}

void Runner::Uninit() {
  lifecycle_.AtOutermost(this, [this] { lifecycle_.Uninit(); });
}

void Runner::uninit() {
  try {
    if (logger_ == nullptr) return;
    // Every wait of the take-down for what the host's other threads hold
    // shares one budget from here, whatever the steps before the queue's
    // own waits spend (the host's log calls, the calls' ends), so that
    // Uninit returns within a second.
    manager_->BeginTakeDown(lifecycle_.TakeDownBudgetOfThisLife());
    const auto ctx = mainThreadCtx();
    Log(ctx, nullptr, "Uninit", __LINE__, "Uninit begin", LogLevel_Info);
    endCalls(ctx);
    calls_.ClearQueued();
    try {
      shutDownObjects(ctx);
    } catch (...) {
      Log(ctx, nullptr, "Uninit", __LINE__,
          ExceptionToErrorDesc("Uninit", std::current_exception()).printf(), LogLevel_Error);
    }
    Log(ctx, nullptr, "Uninit", __LINE__, "Uninit end.", LogLevel_Info);
    log_.Install(nullptr);
    logger_.reset();
  } catch (...) {
    // Nothing reaches the host.
  }
}

void Runner::cutHostOff() {
  log_.Install(nullptr);
  // A destroy from another thread comes at any moment, also while Init
  // replaces the manager.
  std::shared_ptr<Manager> manager;
  {
    const std::lock_guard<std::mutex> lock(manager_mutex_);
    manager = manager_;
  }
  if (manager) manager->CutHostOff();
}

void Runner::endCalls(const std::shared_ptr<Context>& ctx) {
  const std::vector<std::string> session_ids = calls_.SessionIDs();
  if (session_ids.empty()) return;
  Log(ctx, nullptr, "Uninit", __LINE__, "ending active calls", LogLevel_Info);
  for (const std::string& session_id : session_ids) endCall(session_id);
}

void Runner::shutDownObjects(const std::shared_ptr<Context>& ctx) {
  // The worker may be waiting for an answer that only this thread could
  // deliver: with the layer closed its requests fail at once, and so do its
  // host reads, so the join below ends.
  answers_.Close();
  manager_->FailAwaitedTasks();
  if (pool_) {
    pool_->Stop();
    pool_.reset();
  }
  gctx_->Shutdown(ctx);
  answers_.Release();
  manager_->Shutdown(ctx);
}

void Runner::InitUserPersistentAuth(const UserID& user, const std::string& hardware_id,
                                    const std::string& access_token,
                                    const std::string& key_server_address,
                                    const InitUserPersistentAuthOptions& options) {
  const PublicCall call;
  SignInBehindPendingSteps(
      lifecycle_, this, access_token, key_server_address,
      [this, user, hardware_id, options](const SignInCredentials& credentials) {
        signIn(user, hardware_id, credentials, options);
      });
}

void Runner::signIn(const UserID& user, const std::string& hardware_id,
                    const SignInCredentials& credentials,
                    const InitUserPersistentAuthOptions& options) {
  const std::string& access_token = credentials.access_token;
  const std::string& key_server_address = credentials.key_server_address;
  // What the sign-in reads of this life stays until it returns.
  const EntryCall call(lifecycle_);
  try {
    if (!call.Up()) return;
    const auto ctx = Context::NewMainThreadContext(Context::JB_PHONE);
    // Taken before the first line the host hears of this sign-in.
    const SignInTurn turn(signing_in_);
    const TraceLogger trace(ctx, "", this, "InitUserPersistentAuth", __LINE__);
    if (!turn.Taken()) {
      Log(ctx, nullptr, "InitUserPersistentAuth", __LINE__,
          "InitUserPersistentAuth called while another sign-in sets the user up, refused.",
          LogLevel_Error);
      return;
    }
    if (pool_) {
      Log(ctx, nullptr, "InitUserPersistentAuth", __LINE__,
          "InitUserPersistentAuth already called, need to call Uninit before calling again.",
          LogLevel_Error);
      return;
    }
    try {
      setUpUser(ctx, user, hardware_id, access_token, key_server_address, options);
    } catch (...) {
      const std::string error = GetExceptionMessage(std::current_exception());
      Log(ctx, nullptr, "InitUserPersistentAuth", __LINE__, error, LogLevel_Error);
      answerSignIn(ctx, access_token, key_server_address, false, error);
    }
  } catch (...) {
    // Nothing reaches the host.
  }
}

void Runner::setUpUser(const std::shared_ptr<Context>& ctx, const UserID& user,
                       const std::string& hardware_id, const std::string& access_token,
                       const std::string& key_server_address,
                       const InitUserPersistentAuthOptions& options) {
  GlobalContext* gctx = gctx_.get();
  gctx->setUID(user);
  gctx->setHardwareID(hardware_id);
  gctx->setInitAuthOptions(options);
  if (const auto client = gctx->FindJBClient()) {
    client->UpdateAccessToken(access_token);
    client->UpdateAddress(key_server_address);
  } else {
    gctx->setJBClient(std::make_shared<RESTRaradiverClient>(gctx, key_server_address, access_token,
                                                            *answers_.Get()));
  }
  gctx->setDeviceKeyPoster(std::make_unique<Phase1DeviceKeyPoster>(gctx, *device_secret_cache_));
  gctx->setServerKeys(std::make_unique<ServerKeys>(gctx, server_keys_settings_));
  if (!gctx->HasTelemetry()) gctx->setTelemetry(ctx, std::make_unique<Telemetry>(gctx));
  gctx->setPerfInstrumenter(std::make_unique<PerformanceInstrumenter>());
  SetInstanceLabel(instanceLabel(user, hardware_id));

  // Only a started pool is kept: Uninit stops what it finds.
  auto pool = std::make_unique<WorkerThread>(&log_, manager_.get(), Context::NONE, 1);
  pool->Start("phone::Runner");
  pool_ = std::move(pool);
  auto credentials = std::make_shared<SignInCredentials>();
  credentials->access_token = access_token;
  credentials->key_server_address = key_server_address;
  pool_->PushTask(ctx, [this, credentials](const std::shared_ptr<Context>& worker_ctx) {
    ensureDeviceKeyBackground(worker_ctx, credentials->access_token,
                              credentials->key_server_address);
  });
}

void Runner::ensureDeviceKeyBackground(const std::shared_ptr<Context>& ctx,
                                       const std::string& access_token,
                                       const std::string& key_server_address) {
  std::string error;
  try {
    // The host's own options, so that its ephemeral choice holds.
    GetDeviceKeyPoster()->EnsureDeviceKey(ctx, *device_key_provider_, GetInitAuthOptions());
    gctx_->setInitUserPersistentAuth();
  } catch (...) {
    error = "failed to ensure device key: " + GetExceptionMessage(std::current_exception());
    Log(ctx, nullptr, __func__, __LINE__, error, LogLevel_Error);
  }
  answerSignIn(ctx, access_token, key_server_address, error.empty(), error);
}

void Runner::answerSignIn(const std::shared_ptr<Context>& ctx, const std::string& access_token,
                          const std::string& key_server_address, bool success,
                          const std::string& error) {
  try {
    manager_->EmplaceTask<OnInitUserPersistentAuthTask>(ctx, gctx_->GetUID(),
                                                        gctx_->GetHardwareID(), access_token,
                                                        key_server_address, success, error);
  } catch (...) {
    // A manager that Uninit shut down refuses it: the host has gone.
    Log(ctx, nullptr, "answerSignIn", __LINE__,
        "unable to answer InitUserPersistentAuth: " + GetExceptionMessage(std::current_exception()),
        LogLevel_Error);
  }
}

bool Runner::InitUserPersistentAuthComplete(const UserID& user) {
  const EntryCall call(lifecycle_);
  try {
    if (!isInited()) return false;
    return static_cast<const std::string&>(user) == static_cast<std::string>(gctx_->GetUID()) &&
           gctx_->IsInitedAndAuthed();
  } catch (...) {
    return false;
  }
}

void Runner::Heartbeat() {
  const EntryCall call(lifecycle_);
  if (call.Up()) beat();
}

void Runner::beat() {
  try {
    if (!isInited()) return;
    const auto ctx = mainThreadCtx();
    // Made on one of the library's threads, the beat is left to the host's
    // next one on a thread of its own.
    if (!ctx->IsMainThread()) return;
    try {
      heartbeat_logger_.Heartbeat([&](const std::string& line) {
        Log(ctx, nullptr, "Heartbeat", __LINE__, line, LogLevel_Debug);
      });
      calls_.Expire(GetClock()->MonotonicTime());
      manager_->ExecuteQueue(ctx, false);
    } catch (...) {
      reportHostError(ctx, "Heartbeat");
    }
  } catch (...) {
    // Nothing reaches the host.
  }
}

void Runner::WebServiceResponse(const std::string& response) {
  const AnswerCall call(lifecycle_);
  try {
    // An answer that comes while no layer is open (before Init, after or
    // during Uninit) is for no request that still waits. A failure is
    // reported while the port still holds the layer: the next Init replaces
    // what the report reads only after the layer is released.
    answers_.Deliver(response, [this] { reportHostError(mainThreadCtx(), "WebServiceResponse"); });
  } catch (...) {
    // Nothing reaches the host.
  }
}

void Runner::reportHostError(const std::shared_ptr<Context>& ctx, const std::string& operation) {
  const ErrorDesc error = ExceptionToErrorDesc(operation, std::current_exception());
  try {
    manager_->EmplaceOrRunTask<OnJexobaseErrorTask>(ctx, error);
  } catch (...) {
    // The report itself failed: there is no other road to the host.
  }
}

void Runner::IncomingIPCMessage(const std::string& /*message*/) {}

}  // namespace jexobase::phone
