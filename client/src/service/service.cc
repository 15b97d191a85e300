#include "service/service.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/create_jb_service.h"
#include "api/jexo_app_config_str_typ.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/entry_call.h"
#include "core/exception_to_error_desc.h"
#include "core/git_sha1.h"
#include "core/host_gate.h"
#include "core/init_in_turn.h"
#include "core/library_thread.h"
#include "core/protocol_constants.h"
#include "core/public_call.h"
#include "core/take_down_budget.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/global_context_with_device_key.h"
#include "devicekeys/local_device_secret_storage_cache.h"
#include "devicekeys/phase2_local_device_key_poster.h"
#include "instrumenters/performance_instrumenter.h"
#include "ipc/ipc.h"
#include "raradiver/i_raradiver_client.h"
#include "runtime/background_task/background_task_manager.h"
#include "runtime/jexo_app_logger.h"
#include "runtime/manager.h"
#include "runtime/worker_thread_pool.h"
#include "service/peers_gone.h"
#include "service/service_handler.h"
#include "serviceuser/lent_service_user.h"
#include "telemetry/telemetry.h"
#include "transport/curly.h"
#include "transport/server_keys.h"
#include "util/sem_ver.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

namespace {

// Uninit's first lines: its start and what the instrumenters measured.
void logUninitBegin(const LabelingLogger& log, const std::shared_ptr<Context>& ctx,
                    GlobalContext* gctx) {
  try {
    log.Log(ctx, nullptr, "Uninit", __LINE__, "Uninit begin", LogLevel_Debug);
    const std::shared_ptr<PerformanceInstrumenter> instrumenter = gctx->GetPerfInstrumenter();
    if (instrumenter == nullptr) return;
    log.Log(ctx, nullptr, "Uninit", __LINE__,
            "Aggregate loader performance instrumenter stats:", LogLevel_Debug);
    log.Log(ctx, nullptr, "Uninit", __LINE__,
            instrumenter->GetChainLoaderInstrumenter()->LogTotal(), LogLevel_Debug);
    log.Log(ctx, nullptr, "Uninit", __LINE__, "Aggregate net instrumenter stats:", LogLevel_Debug);
    log.Log(ctx, nullptr, "Uninit", __LINE__, instrumenter->GetNetInstrumenter()->LogTotal(),
            LogLevel_Debug);
  } catch (...) {
    log.Log(ctx, nullptr, "Uninit", __LINE__,
            "uninit error: " + GetExceptionMessage(std::current_exception()), LogLevel_Error);
  }
}

// What the e-mail and voicemail objects of one life reach of the service's,
// kept by their loan until the last of them is done with it. Declared in
// the order they must outlive each other: the context's services refer to
// the request layer and the device-secret cache, and everything logs.
struct LentParts {
  std::shared_ptr<ForwardingLogger> log;
  std::shared_ptr<Manager> manager;
  std::shared_ptr<Curly> requests;
  std::shared_ptr<LocalDeviceSecretStorageCache> device_secrets;
  std::shared_ptr<GlobalContextWithDeviceKey> user;
};

// Called while the failure is handled.
std::string peerErrorLine(std::uint64_t peer_id) {
  return "Service: error inside Heartbeat() for meeting instance ID " + std::to_string(peer_id) +
         ": " + GetExceptionMessage(std::current_exception());
}

void logPeerError(const LabelingLogger& log, const std::shared_ptr<Context>& ctx,
                  std::uint64_t peer_id) {
  log.Log(ctx, nullptr, "Heartbeat", __LINE__, peerErrorLine(peer_id), LogLevel_Error);
}

}  // namespace

// One step of a drain: a frame to send to the peer, or the line of a failure.
// Every copy of the frame is wiped when it goes.
struct Service::PeerStep {
  ~PeerStep() { jexobox::util::WipeString(&frame); }

  std::uint64_t peer_id = 0;
  std::string frame;
  std::string error_line;
};

void Service::takeFramesToSend(std::uint64_t peer_id, IPC& ipc, std::vector<PeerStep>& steps) {
  try {
    while (std::optional<std::string> frame = ipc.Endpoint().PopMessageToSend()) {
      steps.push_back({peer_id, std::move(*frame), {}});
    }
  } catch (...) {
    steps.push_back({peer_id, {}, peerErrorLine(peer_id)});
  }
}

Service::Service()
    : Contextified(nullptr),
      LabelingLogger(nullptr, "Service"),
      lifecycle_([this] { uninit(); }, [this] { Uninit(); }, [this] { cutHostOff(); }) {
  SetLogger(log_.get());
  lifecycle_.BudgetTakeDownsOn(budget_clocks_);
}

Service::~Service() {
  const PublicCall call;
  lifecycle_.Uninit();
  // The bundles' handlers and handler_ refer to the context pair, the
  // manager and the device-secret cache, which are declared around them:
  // both go first.
  releasePeersAndHandler();
}

void Service::releasePeersAndHandler() {
  PeerEntries peers;
  {
    std::lock_guard<std::mutex> lock(peers_mutex_);
    peers.swap(peers_);
    stopping_intake_open_ = false;
  }
  peers.clear();
  handler_.reset();
}

void Service::shutDownPeers(const std::shared_ptr<Context>& ctx) {
  // Each shutdown joins its peer's thread, and may reach the host, which may
  // call back into the peers: it runs without the lock. The bundles stay in
  // the map, so that a frame that comes meanwhile still reaches its own
  // (see handInWhileStopping); nothing takes one out while the service
  // stops, until Uninit's last send.
  std::vector<std::pair<std::uint64_t, IPC*>> bundles;
  {
    std::lock_guard<std::mutex> lock(peers_mutex_);
    for (const auto& [peer_id, peer] : peers_) bundles.emplace_back(peer_id, peer.ipc.get());
  }
  for (const auto& [peer_id, ipc] : bundles) {
    try {
      ipc->Shutdown();
    } catch (...) {
      Log(ctx, nullptr, "Uninit", __LINE__,
          "Service: shutdown for meeting instance ID " + std::to_string(peer_id) +
              " error: " + GetExceptionMessage(std::current_exception()),
          LogLevel_Error);
    }
  }
}

void Service::stopPools() {
  for (std::shared_ptr<WorkerThreadPool>* pool : {&peer_pool_, &pool_}) {
    if (*pool) {
      (*pool)->Stop();
      pool->reset();
    }
  }
}

void Service::Init(IJexoAppService* app, ISecretStore* secret_store) {
  init(app, secret_store, [](ILogger*) { return std::unique_ptr<Curly>(); });
}

void Service::init(IJexoAppService* app, ISecretStore* secret_store,
                   const CurlyFactory& curlyFactory) {
  const PublicCall call;
  InitInTurn(this, lifecycle_, Context::JB_SERVICE, "Service", app,
             [this, app, secret_store, curlyFactory] {
               initNow(app, secret_store, curlyFactory);
               std::lock_guard<std::mutex> lock(state_mutex_);
               return inited_;
             });
}

void Service::initNow(IJexoAppService* app, ISecretStore* secret_store,
                      const CurlyFactory& curlyFactory) {
  try {
    // No worker runs while the service is not initialised, so the bundles
    // that the last Uninit shut down, and the handler their services call,
    // can go before the objects they refer to are replaced.
    releasePeersAndHandler();
    // Every host call of Init is made without state_mutex_: the host may
    // call back in from it (GetJBDeviceID, say), and the lines it is handed
    // reach it at once. A failed read fails Init at the step that uses the
    // directory.
    std::string cache_dir;
    std::exception_ptr config_error;
    try {
      if (app != nullptr) {
        cache_dir = CallHost(*lifecycle_.HostCalls(),
                             [app] { return app->GetConfigStr(JexoAppConfigStrTyp::CACHE_DIR); });
      }
    } catch (...) {
      config_error = std::current_exception();
    }
    std::unique_lock<std::mutex> lock(state_mutex_);
    if (inited_) return;
    const bool had_logger = logger_ != nullptr;
    try {
      initLocked(app, secret_store, curlyFactory, cache_dir, config_error);
    } catch (...) {
      const std::string error = GetExceptionMessage(std::current_exception());
      // A started pool must be stopped before anything destroys it.
      stopPools();
      // A failure before the logger step still reaches a logger the host
      // set.
      if (logger_ && !log_->HasTarget()) log_->Install(logger_);
      lock.unlock();
      lifecycle_.HostLinksMade();
      Log(Context::NewMainThreadContext(Context::JB_SERVICE), nullptr, "init", __LINE__,
          "Service: error inside Init(): " + error, LogLevel_Error);
      // A logger made here writes through the manager that the next Init
      // replaces.
      if (!had_logger) {
        log_->Install(nullptr);
        lock.lock();
        logger_.reset();
      }
      return;
    }
    lock.unlock();
    lifecycle_.HostLinksMade();
    const auto ctx = Context::NewMainThreadContext(Context::JB_SERVICE);
    try {
      // Its start line reaches the host at once.
      GlobalContext* gctx = gctx_->GetGCtx();
      if (!gctx->HasTelemetry()) gctx->setTelemetry(ctx, std::make_unique<Telemetry>(gctx));
    } catch (...) {
      Log(ctx, nullptr, "init", __LINE__,
          "Service: error inside Init(): " + GetExceptionMessage(std::current_exception()),
          LogLevel_Error);
      Uninit();
      return;
    }
    Log(ctx, nullptr, "init", __LINE__, g_GIT_SHA1, LogLevel_Default);
    Log(ctx, nullptr, "init", __LINE__, "version: " + g_semversion.printf(), LogLevel_Info);
  } catch (...) {
    // Nothing reaches the host; the service stays uninitialised.
  }
}

void Service::initLocked(IJexoAppService* app, ISecretStore* secret_store,
                         const CurlyFactory& curlyFactory, const std::string& cache_dir,
                         const std::exception_ptr& config_error) {
  if (app == nullptr || secret_store == nullptr) {
    throw ClientException(1, "Init needs a host app and a secret store", EXT_CODE_NONE);
  }
  main_thread_ = std::this_thread::get_id();
  app_ = app;
  gctx_ = std::make_shared<GlobalContextWithDeviceKey>();
  GlobalContext* gctx = gctx_->GetGCtx();
  SetGCtx(gctx);
  // Before a first Init there is no host clock: the steady one alone bounds
  // a take-down.
  budget_clocks_.SetHost(gctx->GetClock());
  manager_ = std::make_shared<Manager>(app, secret_store);
  manager_->UseHostCalls(lifecycle_.HostCalls());
  gctx->setManager(manager_.get());

  if (!logger_) logger_ = std::make_shared<JexoAppLogger>(manager_);
  log_->Install(logger_);
  life_log_ = std::make_shared<ForwardingLogger>();
  life_log_->Install(log_);
  ILogger* const life_log = life_log_.get();
  gctx->SetLog(life_log);

  std::unique_ptr<Curly> supplied = curlyFactory(life_log);
  Curly& curly = supplied
                     ? answers_.Open(std::move(supplied))
                     : answers_.Open(life_log, app, lifecycle_.HostCalls(), manager_->MailSlots());

  device_secret_cache_ = std::make_shared<LocalDeviceSecretStorageCache>();
  lent_user_ = std::make_shared<LentServiceUser>(std::make_shared<const LentParts>(
      LentParts{life_log_, manager_, answers_.Shared(), device_secret_cache_, gctx_}));
  pool_ = std::make_shared<WorkerThreadPool>(life_log, manager_.get(), Context::JB_SERVICE, 2);
  pool_->Start("service_thread");
  // The peers' requests may wait on key servers the peers named: they run on
  // workers of their own, so that none of them holds up the service's work.
  peer_pool_ = std::make_shared<WorkerThreadPool>(life_log, manager_.get(), Context::JB_SERVICE, 2);
  peer_pool_->Start("peer_thread");
  if (config_error) std::rethrow_exception(config_error);
  handler_ =
      std::make_unique<ServiceHandler>(peer_pool_, gctx_.get(), manager_.get(), life_log,
                                       *device_secret_cache_, cache_dir, curly, user_init_mutex_);
  gctx->setDeviceKeyPoster(
      std::make_unique<Phase2LocalDeviceKeyPoster>(gctx, *device_secret_cache_, cache_dir));
  if (!gctx->HasServerKeys()) gctx->setServerKeys(std::make_unique<ServerKeys>(gctx));
  gctx_->GetDeviceKeyProvider()->RegisterDeviceKeyChangeHandler(kServiceBroadcastDeviceKeyHandlerID,
                                                                [this] { broadcastDeviceKey(); });
  gctx->RegisterOnLogoutAndDeprovisionHandler(kServerLogoutAndDeprovisionHandlerID,
                                              [this] { broadcastOnLogoutAndDeprovision(); });
  gctx->setPerfInstrumenter(std::make_unique<PerformanceInstrumenter>());
  inited_ = true;
  const std::lock_guard<std::mutex> lock(peers_mutex_);
  stopping_intake_open_ = true;
}

void Service::Uninit() {
  lifecycle_.AtOutermost(this, [this] { lifecycle_.Uninit(); });
}

void Service::uninit() {
  try {
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      if (!inited_) return;
      inited_ = false;
    }
    // Every wait of the take-down for what the host's other threads hold
    // shares the one budget its Uninit began, so that Uninit returns within
    // a second whatever the host leaves unanswered.
    const TakeDownBudget budget = lifecycle_.TakeDownBudgetOfThisLife();
    manager_->BeginTakeDown(budget);
    const auto ctx = mainThreadCtx();
    logUninitBegin(*this, ctx, gctx_->GetGCtx());
    // Every step runs past a failure of those before it (a host's clock
    // that cannot be read, say): the pools stop, what the old life runs in
    // the background ends, and the bundles and the handler their workers
    // call go, on every path.
    const auto step = [&](const auto& run) {
      try {
        run();
      } catch (...) {
        Log(ctx, nullptr, "Uninit", __LINE__,
            "uninit error: " + GetExceptionMessage(std::current_exception()), LogLevel_Error);
      }
    };
    std::unique_ptr<background_task::BackgroundTaskManager> background_tasks;
    step([&] { shutDownPeers(ctx); });
    // Nobody hands the host's answers over while Uninit runs on the main
    // thread: everything that waits for one, or asks for one later, fails
    // at once as cancelled, so the joins below end.
    step([&] { answers_.Close(); });
    step([&] { manager_->FailAwaitedTasks(); });
    // The e-mail and voicemail objects of this life go down while the
    // context, the manager and the request layer they use still exist.
    step([&] { lent_user_->Revoke(budget); });
    step([&] { forgetChangeHandlers(ctx); });
    step([&] {
      {
        std::lock_guard<std::mutex> lock(state_mutex_);
        background_tasks = std::move(background_tasks_);
      }
      if (background_tasks) background_tasks->Shutdown(ctx);
    });
    // Stopping the pools waits for a sign-in's worker half still running;
    // no worker outlives the context and the manager it uses.
    step([&] { stopPools(); });
    // Every request in hand has had its answer, one cut short by the stop
    // or never handled cancelled: it reaches its peer before the bundles
    // go, so that no peer learns of the stop only at its own deadline.
    step([&] { sendFramesInHand(ctx); });
    // No worker calls the bundles or the handler any more: the peers'
    // bundles and shadows, with their databases, go with this life.
    step([&] {
      releasePeersAndHandler();
      app_ = nullptr;
    });
    step([&] { gctx_->GetGCtx()->Shutdown(ctx); });
    step([&] { manager_->Shutdown(ctx); });
    // The cut-off below would drop a deletion still held back, or in hand
    // on the host thread taking it back, without a word: that one is
    // waited for what is left of the budget, and the sign-out behind one
    // left fails to the host here instead, or, behind one whose host store
    // call outlasts the wait, is told as unfinished; that deletion's end
    // tells the host nothing more.
    step([&] { manager_->DropSetAside(); });
    step([&] { answers_.Release(); });
    background_tasks.reset();
    Log(ctx, nullptr, "Uninit", __LINE__, "Uninit end.", LogLevel_Debug);
    log_->Install(nullptr);
    // Nothing of this life reaches the host once Uninit has returned, also
    // from a mail object's call that outlasted the revocation's wait.
    life_log_->Install(nullptr);
    if (LibraryThread::Current() && manager_->NoticesLeft()) {
      // Carried out on one of the library's threads, the take-down left
      // failures the host has not heard: they reach it on its next call on
      // a thread of its own, and the cut-off comes after them there. On a
      // host thread (also inside a destroy, which frees the object once
      // this returns) the cut-off tells them here.
      lifecycle_.OnAHostThread(this, [manager = manager_] {
        manager->CutHostOff();
        return true;
      });
    } else {
      manager_->CutHostOff();
    }
    std::lock_guard<std::mutex> lock(state_mutex_);
    logger_.reset();
  } catch (...) {
    // Nothing reaches the host.
  }
}

void Service::forgetChangeHandlers(const std::shared_ptr<Context>& ctx) {
  try {
    gctx_->GetDeviceKeyProvider()->DeregisterDeviceKeyChangeHandler(
        kServiceBroadcastDeviceKeyHandlerID);
    gctx_->GetGCtx()->DeregisterOnLogoutAndDeprovisionHandler(kServerLogoutAndDeprovisionHandlerID);
  } catch (...) {
    Log(ctx, nullptr, "Uninit", __LINE__,
        "uninit error: " + GetExceptionMessage(std::current_exception()), LogLevel_Error);
  }
}

void Service::cutHostOff() {
  log_->Install(nullptr);
  std::shared_ptr<Manager> manager;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    manager = manager_;
  }
  if (manager) manager->CutHostOff();
}

void Service::Heartbeat() {
  const EntryCall call(lifecycle_);
  if (call.Up()) beat();
}

void Service::beat() {
  try {
    if (!isInited()) return;
    const auto ctx = mainThreadCtx();
    // Made on one of the library's threads, the beat is left to the host's
    // next one on a thread of its own.
    if (app_ == nullptr || !ctx->IsMainThread()) return;
    try {
      heartbeat_logger_.Heartbeat([&](const std::string& line) {
        Log(ctx, nullptr, "Heartbeat", __LINE__, line, LogLevel_Debug);
      });
      manager_->ExecuteQueue(ctx, false);
      // A callback of the queue may have taken the service down: its host
      // app is gone, and nothing more reaches the host.
      if (isInited()) drainPeers(ctx);
      if (isInited()) rekeyIfKeyless(ctx);
    } catch (...) {
      Log(ctx, nullptr, "Heartbeat", __LINE__,
          "Service: error inside Heartbeat(): " + GetExceptionMessage(std::current_exception()),
          LogLevel_Error);
    }
  } catch (...) {
    // Nothing reaches the host; the next heartbeat starts afresh.
  }
}

void Service::drainPeers(const std::shared_ptr<Context>& ctx) {
  // The peers' frames and failures are taken under the lock and handed to
  // the host after it, in their order: the host may hand a frame in
  // (IncomingIPCMessage, which takes the lock) from inside its send or line.
  std::vector<PeerStep> steps;
  PeersGone gone;
  {
    std::lock_guard<std::mutex> lock(peers_mutex_);
    const std::int64_t now = GetClock()->MonotonicTime();
    for (auto it = peers_.begin(); it != peers_.end();) {
      const std::uint64_t peer_id = it->first;
      IPC& ipc = *it->second.ipc;
      // Taken before the time-outs: a call that ends now was in hand.
      const bool peer_work = peerWorkInHandLocked(peer_id, it->second);
      const bool busy = busyLocked(peer_id, it->second);
      // One peer's failure holds nothing of the others': its frames and
      // time-outs are handled and the walk goes on.
      takeFramesToSend(peer_id, ipc, steps);
      try {
        ipc.Client().CheckForTimeouts();
      } catch (...) {
        steps.push_back({peer_id, {}, peerErrorLine(peer_id)});
      }
      // The frames out and the service's calls renew nothing (see
      // kPeerIdleBound); a call still waiting only holds the bundle.
      if (peer_work) {
        it->second.last_active = now;
      } else if (!busy && idlePastTheBound(it->second, now)) {
        it = takeOutLocked(it, gone);
        continue;
      }
      ++it;
    }
  }
  releasePeers(ctx, gone);
  if (handler_) handler_->CancelOverdueRequests();
  handToHost(ctx, steps);
}

void Service::sendFramesInHand(const std::shared_ptr<Context>& ctx) {
  // Taking the bundles out closes the intake: a frame that comes from now
  // on finds no pipe of this life, and every one that came before has its
  // answer among the frames taken here.
  PeerEntries peers;
  {
    std::lock_guard<std::mutex> lock(peers_mutex_);
    peers.swap(peers_);
    stopping_intake_open_ = false;
  }
  std::vector<PeerStep> steps;
  for (auto& [peer_id, peer] : peers) takeFramesToSend(peer_id, *peer.ipc, steps);
  handToHost(ctx, steps);
}

void Service::handToHost(const std::shared_ptr<Context>& ctx, std::vector<PeerStep>& steps) {
  for (PeerStep& step : steps) {
    // A destroy asked from inside one of these calls cuts the host off:
    // what is left of the batch is dropped.
    if (manager_->HostCutOff()) return;
    if (!step.error_line.empty()) {
      Log(ctx, nullptr, "Heartbeat", __LINE__, step.error_line, LogLevel_Error);
      continue;
    }
    Log(ctx, nullptr, "Heartbeat", __LINE__, "sending response", LogLevel_Debug);
    try {
      CallHost(*lifecycle_.HostCalls(),
               [this, &step] { app_->SendIPCMessage(step.peer_id, step.frame); });
    } catch (...) {
      logPeerError(*this, ctx, step.peer_id);
    }
  }
}

void Service::rekeyIfKeyless(const std::shared_ptr<Context>& ctx) {
  if (!isInitedAndAuthed() || gctx_->GetDeviceKeyProvider()->HasDeviceKey()) return;
  const std::int64_t now = GetClock()->MonotonicTime();
  ServiceHandler* handler = nullptr;
  std::shared_ptr<Context> overdue;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // A clock that went back (another clock put in) counts as passed.
    const bool recent = last_rekey_ && now >= *last_rekey_ &&
                        now - *last_rekey_ < std::chrono::nanoseconds(kRekeyInterval).count();
    if (rekey_in_hand_ && !recent) {
      overdue = std::move(rekey_running_);
    } else if (handler_ && handler_->ServiceRekeyOwed() && !rekey_in_hand_ && !recent) {
      rekey_in_hand_ = true;
      last_rekey_ = now;
      handler = handler_.get();
    }
  }
  // Without the lock: a cancel may call the host. The attempt's waits (for
  // the sign-in's turn, for the key server's answer) end, and its turn is
  // given back; the next beat makes the next attempt.
  if (overdue) overdue->Cancel();
  if (!handler) return;
  // Ends the attempt's turn however the task ends: run, failed, or dropped
  // unrun by a stopping pool (the pools stop before the handler goes).
  const std::shared_ptr<void> turn(nullptr, [this](void*) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    rekey_in_hand_ = false;
    rekey_running_.reset();
  });
  pool_->PushTask(ctx, [this, handler, turn](const std::shared_ptr<Context>& worker_ctx) {
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      rekey_running_ = worker_ctx;
    }
    try {
      handler->KeepServiceKeyed(worker_ctx);
    } catch (...) {
      Log(worker_ctx, nullptr, "Heartbeat", __LINE__,
          "Service: unable to re-key the signed-in service: " +
              GetExceptionMessage(std::current_exception()),
          LogLevel_Error);
    }
  });
}

void Service::WebServiceResponse(const std::string& response) {
  const AnswerCall call(lifecycle_);
  try {
    // Not gated on the flag: an answer that comes while Uninit runs is
    // dropped by the layer, closed by then, or by the port once the layer
    // is released.
    if (!answers_.Deliver(response)) {
      throw ClientException(1, "no request layer takes host responses", EXT_CODE_NONE);
    }
  } catch (...) {
    try {
      // Any thread, also while Init replaces the context pair: no context
      // of the service's is read here.
      Log(Context::NewAnyThreadContext(Context::JB_SERVICE), nullptr, "WebServiceResponse",
          __LINE__,
          "Service: error handling WebServiceResponse: " +
              GetExceptionMessage(std::current_exception()),
          LogLevel_Error);
    } catch (...) {
      // Nothing reaches the host.
    }
  }
}

bool Service::isInited() const {
  if (!lifecycle_.Up()) return false;
  std::lock_guard<std::mutex> lock(state_mutex_);
  return inited_;
}

bool Service::isInitedAndAuthed() const {
  if (!lifecycle_.Up()) return false;
  std::lock_guard<std::mutex> lock(state_mutex_);
  return inited_ && gctx_->GetGCtx()->IsInitedAndAuthed();
}

std::shared_ptr<Context> Service::mainThreadCtx() const {
  if (gctx_) return gctx_->GetDeviceKeyProvider()->MainCtxAllowNoDeviceKey(Context::JB_SERVICE);
  return Context::NewMainThreadContext(Context::JB_SERVICE);
}

std::shared_ptr<Context> Service::triggerCtx() const {
  std::shared_ptr<Context> ctx = mainThreadCtx();
  if (std::this_thread::get_id() == main_thread_) return ctx;
  return ctx->CloneToWorker();
}

GlobalContext* Service::GetGCtx() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return inited_ ? gctx_->GetGCtx() : nullptr;
}

std::shared_ptr<LentServiceUser> Service::LentUser() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return inited_ ? lent_user_ : nullptr;
}

DeviceKeyProvider* Service::GetDeviceKeyProvider() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return inited_ ? gctx_->GetDeviceKeyProvider() : nullptr;
}

void Service::SetClock(IClock* clock) {
  if (GlobalContext* gctx = GetGCtx()) {
    gctx->setClock(clock);
    budget_clocks_.SetHost(clock);
  }
}

void Service::SetSteadyClock(IClock* clock) { budget_clocks_.SetSteady(clock); }

void Service::setLogger(std::unique_ptr<ILogger>&& logger) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (logger_) {
    throw ClientException(1, std::string("setLogger") + ": " + "too late to set logger",
                          EXT_CODE_NONE);
  }
  logger_ = std::shared_ptr<ILogger>(std::move(logger));
}

void Service::setRaradiverClient(std::unique_ptr<IRaradiverClient>&& client) {
  try {
    GlobalContext* gctx = GetGCtx();
    if (gctx == nullptr) {
      throw ClientException(1, "setRaradiverClient: Init must be called first", EXT_CODE_NONE);
    }
    gctx->setJBClient(std::shared_ptr<IRaradiverClient>(std::move(client)));
  } catch (...) {
    try {
      Log(mainThreadCtx(), nullptr, "setRaradiverClient", __LINE__,
          GetExceptionMessage(std::current_exception()), LogLevel_Error);
    } catch (...) {
      // Nothing reaches the host.
    }
  }
}

JBDeviceID Service::GetJBDeviceID() const {
  const EntryCall call(lifecycle_);
  try {
    if (!isInitedAndAuthed()) return {};
    return gctx_->GetGCtx()->GetJBDeviceIDAllowEmpty();
  } catch (...) {
    return {};
  }
}

}  // namespace jexobase
