#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "api/jexo_app_config_str_typ.h"
#include "core/context.h"
#include "core/entry_call.h"
#include "core/enum_names.h"
#include "core/host_gate.h"
#include "core/public_call.h"
#include "core/run_with_catch.h"
#include "core/trace_logger.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/global_context_with_device_key.h"
#include "devicekeys/i_device_key_poster.h"
#include "raradiver/i_raradiver_client.h"
#include "runtime/background_task/background_task_manager.h"
#include "runtime/common_tasks.h"
#include "runtime/manager.h"
#include "runtime/worker_thread_pool.h"
#include "service/merkle_refresh_task.h"
#include "service/performance_logging_task.h"
#include "service/service.h"
#include "service/service_handler.h"
#include "sigchain/local_sigchain_inbox.h"
#include "sigchain/reloading_user_loader.h"
#include "sigchain/user_loader.h"
#include "transport/i_curly.h"
#include "transport/rest_raradiver_client.h"
#include "util/public_type_names.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

namespace {

// Lines written inside the set-up step and the worker half, which run as
// function objects, carry this function name.
constexpr char kFunctionObject[] = "operator()";
constexpr unsigned int kUserLoaderBatchLimit = 200;

const std::string kNoDeviceName = "cannot initialize service without device_name option set";
// The sign-in's lines name the public call it runs for.
constexpr const char* kSignIn = "InitUserPersistentAuth";

const std::string kAlreadyCalled = "InitUserPersistentAuth already called. Ignoring.";
// The service serves one user: its database, loader, inbox and device key
// belong to the user it signed in first.
const std::string kOtherUser = "InitUserPersistentAuth: service already signed in as another user";

// Whether the context is bound to a user other than `uid`: signed in as it,
// or holding its database.
bool boundToAnotherUser(const GlobalContext& gctx, const UserID& uid) {
  return (gctx.IsInitedAndAuthed() || gctx.HasDBConn()) &&
         static_cast<const std::string&>(uid) != gctx.GetUID();
}

// The Context each background run starts with: a worker context holding the
// service's device key when there is one. Made here, not in the service's
// members, so that the function object's type stays inside the library.
background_task::NewRunContext workerContexts(DeviceKeyProvider* provider) {
  return [provider] { return provider->WorkerCtxAllowNoDeviceKey(Context::NONE); };
}

}  // namespace

// What the main-thread half hands the worker half. Shared, never copied; the
// access token is wiped when the last holder lets go.
struct Service::UserInitWork {
  Service* service = nullptr;
  UserID user_id;
  std::string hardware_id;
  std::string keyserver_address;
  std::string access_token;
  std::string cache_dir;
  InitUserPersistentAuthOptions options;

  ~UserInitWork() { jexobox::util::WipeString(&access_token); }

  // Ends the sign-in and tells the host the outcome on a later Heartbeat.
  // A manager that Uninit shut down refuses it: the host has gone and hears
  // nothing.
  void answer(const std::shared_ptr<Context>& ctx, bool success, const std::string& message) const {
    service->releaseSignIn(*this);
    pushOutcome(*service, ctx, user_id, hardware_id, access_token, keyserver_address, success,
                message);
  }

  static void pushOutcome(Service& service, const std::shared_ptr<Context>& ctx,
                          const UserID& user_id, const std::string& hardware_id,
                          const std::string& access_token, const std::string& keyserver_address,
                          bool success, const std::string& message) {
    try {
      service.manager_->EmplaceTask<OnInitUserPersistentAuthTask>(
          ctx, user_id, hardware_id, access_token, keyserver_address, success, message);
    } catch (...) {
      service.Log(ctx, nullptr, kFunctionObject, __LINE__,
                  "unable to answer InitUserPersistentAuth: " +
                      GetExceptionMessage(std::current_exception()),
                  LogLevel_Error);
    }
  }

  // The user's services over the signed-in device. False when Uninit came
  // first: then nothing is built.
  bool buildUserServices(const std::shared_ptr<Context>& ctx) const {
    GlobalContextWithDeviceKey* pair = service->gctx_.get();
    GlobalContext* gctx = pair->GetGCtx();
    DeviceKeyProvider* provider = pair->GetDeviceKeyProvider();
    if (!replaceBackgroundTasks(ctx)) return false;
    provider->BindContext(*ctx);
    if (!gctx->HasDBConn()) {
      gctx->setDB(provider, cache_dir);
      // Set up at Init, before any sign-in, and kept until the service goes.
      service->handler_->ForgetEarlierEscrowDatabases(ctx);
      service->handler_->IndexServiceDevice(ctx);
    }
    // A retry after a failure further on keeps what the first attempt
    // installed.
    if (!gctx->HasUserLoader()) {
      gctx->setUserLoader(std::make_unique<ReloadingUserLoader>(
          gctx, std::make_unique<UserLoader>(gctx, kUserLoaderBatchLimit)));
    }
    if (!gctx->HasSigchainInbox()) {
      gctx->setSigchainInbox(std::make_unique<LocalSigchainInbox>(gctx));
      gctx->GetSigchainInbox()->RegisterHandler(ctx, service);
    }
    {
      std::lock_guard<std::mutex> lock(service->state_mutex_);
      // Uninit took the manager out and shut it down: no tasks for it.
      if (service->background_tasks_) {
        service->background_tasks_->RegisterTask(
            std::make_unique<MerkleRefreshTask>(gctx, provider));
        service->background_tasks_->RegisterTask(std::make_unique<PerformanceLoggingTask>(gctx));
      }
    }
    gctx->setInitUserPersistentAuth();
    return true;
  }

  // A new background-task manager in place of an earlier one, which is shut
  // down. Under the state mutex, so that Uninit, which takes the member out,
  // never misses a manager made after it; false once Uninit began.
  bool replaceBackgroundTasks(const std::shared_ptr<Context>& ctx) const {
    std::unique_ptr<background_task::BackgroundTaskManager> earlier;
    {
      std::lock_guard<std::mutex> lock(service->state_mutex_);
      if (!service->inited_) return false;
      earlier = std::move(service->background_tasks_);
      DeviceKeyProvider* const provider = service->gctx_->GetDeviceKeyProvider();
      service->background_tasks_ = std::make_unique<background_task::BackgroundTaskManager>(
          service->gctx_->GetGCtx(), workerContexts(provider));
    }
    if (earlier) earlier->Shutdown(ctx);
    return true;
  }
};

void Service::InitUserPersistentAuth(const UserID& user_id, const std::string& hardware_id,
                                     const std::string& access_token,
                                     const std::string& keyserver_address,
                                     const InitUserPersistentAuthOptions& options) {
  const PublicCall call;
  SignInBehindPendingSteps(
      lifecycle_, this, access_token, keyserver_address,
      [this, user_id, hardware_id, options](const SignInCredentials& credentials) {
        signIn(user_id, hardware_id, credentials, options);
      });
}

void Service::signIn(const UserID& user_id, const std::string& hardware_id,
                     const SignInCredentials& credentials,
                     const InitUserPersistentAuthOptions& options) {
  const std::string& access_token = credentials.access_token;
  const std::string& keyserver_address = credentials.key_server_address;
  // What the sign-in reads of this life (the pool, the context pair) stays
  // until it returns.
  const EntryCall call(lifecycle_);
  try {
    if (!call.Up()) return;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      if (!inited_ || !manager_) return;
    }
    const auto ctx = Context::NewMainThreadContext(Context::JB_SERVICE);
    const auto refuse = [&](const std::string& message) {
      UserInitWork::pushOutcome(*this, ctx, user_id, hardware_id, access_token, keyserver_address,
                                false, message);
    };
    if (options.device_name.empty()) return refuse(kNoDeviceName);
    GlobalContext* gctx = gctx_->GetGCtx();
    auto work = std::make_shared<UserInitWork>();
    work->service = this;
    work->user_id = user_id;
    work->hardware_id = hardware_id;
    work->keyserver_address = keyserver_address;
    work->access_token = access_token;
    work->options = options;
    // The refusal and the record of this sign-in are one step, taken before
    // any host call: of two sign-ins from two threads, only one proceeds.
    if (!claimSignIn(work)) return refuse(kOtherUser);

    const TraceLogger trace(ctx,
                            "keyserver: " + keyserver_address + " uid: " + user_id +
                                " hwid: " + hardware_id + " " + to_string(options),
                            this, kSignIn, __LINE__);
    const auto result = runWithCatch<bool>(kSignIn, [&] {
      // A destroy asked from the trace line's callback, or from another
      // thread, cut the host off (an up service always logs somewhere until
      // then): the sign-in goes no further and calls the host no more.
      if (!log_->HasTarget()) throw std::runtime_error("the host is cut off");
      work->cache_dir = CallHost(*lifecycle_.HostCalls(), [this] {
        return app_->GetConfigStr(JexoAppConfigStrTyp::CACHE_DIR);
      });
      Log(ctx, nullptr, kFunctionObject, __LINE__, " cache_dir: " + work->cache_dir, LogLevel_Info);

      gctx->setUID(user_id);
      gctx->setHardwareID(hardware_id);
      gctx->setInitAuthOptions(options);
      if (const auto client = gctx->FindJBClient()) {
        client->UpdateAccessToken(access_token);
        client->UpdateAddress(keyserver_address);
      } else {
        gctx->setJBClient(std::make_shared<RESTRaradiverClient>(gctx, keyserver_address,
                                                                access_token, *answers_.Get()));
      }
      pool_->PushTask(ctx, [this, work](const std::shared_ptr<Context>& worker_ctx) {
        initUserOnWorker(worker_ctx, *work);
      });
      return true;
    });
    if (!result.is_result()) {
      releaseSignIn(*work);
      refuse(result.get_error().printf());
    }
  } catch (...) {
    // Nothing reaches the host.
  }
}

void Service::initUserOnWorker(const std::shared_ptr<Context>& context, const UserInitWork& work) {
  const std::lock_guard<WorkerOnlyMutex> serialised(user_init_mutex_);
  GlobalContext* gctx = gctx_->GetGCtx();
  if (gctx->IsInitedAndAuthed()) {
    Log(context, nullptr, kFunctionObject, __LINE__, kAlreadyCalled, LogLevel_Debug);
    return work.answer(context, true, "");
  }
  const auto device_id = runWithCatch<JBDeviceID>("OnInitUserPersistentAuth", [&] {
    gctx->GetDeviceKeyPoster()->EnsureDeviceKey(context, *gctx_->GetDeviceKeyProvider(),
                                                work.options);
    return gctx->GetJBDeviceID();
  });
  if (!device_id.is_result()) {
    const std::string error = device_id.get_error().printf();
    Log(context, nullptr, kFunctionObject, __LINE__, "unable to set device ID " + error,
        LogLevel_Debug);
    return work.answer(context, false, error);
  }
  const auto built = runWithCatch<bool>("OnInitUserPersistentAuth",
                                        [&] { return work.buildUserServices(context); });
  // Uninit began: its manager takes no answer any more.
  if (built.is_result() && !built.get_result()) return;
  work.answer(context, built.is_result(), built.is_result() ? "" : built.get_error().printf());
}

bool Service::claimSignIn(const std::shared_ptr<const UserInitWork>& work) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (boundToAnotherUser(*gctx_->GetGCtx(), work->user_id)) return false;
  const std::shared_ptr<const UserInitWork> running = user_init_running_.lock();
  if (running && static_cast<const std::string&>(running->user_id) != work->user_id) return false;
  user_init_running_ = work;
  return true;
}

void Service::releaseSignIn(const UserInitWork& work) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (user_init_running_.lock().get() == &work) user_init_running_.reset();
}

bool Service::InitUserPersistentAuthComplete(const UserID& user_id) {
  const EntryCall call(lifecycle_);
  try {
    if (!isInitedAndAuthed()) return false;
    // Signed in but keyless (a re-key still failing) is not complete.
    return static_cast<const std::string&>(user_id) == gctx_->GetGCtx()->GetUID() &&
           gctx_->GetDeviceKeyProvider()->HasDeviceKey();
  } catch (...) {
    return false;
  }
}

void Service::UpdateAccessToken(const std::string& access_token) {
  const EntryCall call(lifecycle_);
  try {
    if (!isInitedAndAuthed()) return;
    const auto ctx = mainThreadCtx();
    try {
      gctx_->GetGCtx()->GetJBClient()->UpdateAccessToken(access_token);
      broadcastUpdateAccessToken(ctx, access_token);
    } catch (...) {
      Log(ctx, nullptr, __func__, __LINE__,
          "unable to update the access token: " + GetExceptionMessage(std::current_exception()),
          LogLevel_Error);
    }
  } catch (...) {
    // Nothing reaches the host.
  }
}

}  // namespace jexobase
