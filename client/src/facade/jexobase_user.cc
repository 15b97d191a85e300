#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/entry_call.h"
#include "core/enum_names.h"
#include "core/exception_to_error_desc.h"
#include "core/http_response_exception.h"
#include "core/internal_error.h"
#include "core/public_call.h"
#include "core/take_down.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/global_context_with_device_key.h"
#include "devicekeys/i_device_key_poster.h"
#include "devicekeys/i_device_secret_storage_cache.h"
#include "devicekeys/phase1_device_key_poster.h"
#include "facade/jexo_app_adapter.h"
#include "facade/jexobase.h"
#include "facade/retry_init_user_persistent_auth_as_guest_task.h"
#include "identity/idp_manager.h"
#include "instrumenters/performance_instrumenter.h"
#include "runtime/common_tasks.h"
#include "runtime/manager.h"
#include "runtime/worker_thread.h"
#include "telemetry/telemetry.h"
#include "transport/rest_raradiver_client.h"
#include "transport/server_keys.h"
#include "util/anonymous_uid.h"
#include "util/public_type_names.h"
#include "util/unknown_user_error.h"
#include "util/url.h"

namespace jexobase {

namespace {

// Lines written inside a function object (the user map's mutation, the
// worker part, which runs as a work item) carry this function name.
constexpr char kFunctionObject[] = "operator()";

// What became of one attempt to ensure the device key.
struct DeviceKeyOutcome {
  bool ensured = false;
  // "error code: ..." for the host when the key is not ensured.
  std::string failure;
  // The key server refused the user in a way that a guest may get past.
  bool guest_retry_eligible = false;
};

bool isGuestRetryAPICode(RaradiverErrorCode code) {
  return code == 8 || code == 9 || code == 10 || code == 15;
}

DeviceKeyOutcome ensureDeviceKey(const LabelingLogger& log, const std::shared_ptr<Context>& ctx,
                                 IDeviceKeyPoster& poster, DeviceKeyProvider& provider,
                                 const InitUserPersistentAuthOptions& options) {
  const auto failed = [&](const std::string& prefix, const std::exception& e) {
    log.Log(ctx, nullptr, kFunctionObject, __LINE__, prefix + e.what(),
            FailureLogLevel(std::current_exception()));
  };
  try {
    poster.EnsureDeviceKey(ctx, provider, options);
    return {true, "", false};
  } catch (const HTTPResponseException& e) {
    if (e.get_http_status() >= 400) {
      failed("ensureDeviceKey failed, clearing device key cache: ", e);
      poster.ClearCache(ctx, provider);
    } else {
      failed("ensureDeviceKey failed: ", e);
    }
    return {false,
            "error code: 1009(" + std::to_string(e.get_http_status()) + "," +
                std::to_string(e.get_api_code()) + ")",
            isGuestRetryAPICode(e.get_api_code())};
  } catch (const InternalError& e) {
    failed("ensureDeviceKey failed: ", e);
    return {false, "error code: 1010(" + std::to_string(e.get_error_code()) + ")", false};
  } catch (const std::exception& e) {
    failed("ensureDeviceKey failed: ", e);
    return {false, "error code: 1011", false};
  }
}

[[noreturn]] void throwInitFirst() {
  throw ClientException(1, std::string(kFunctionObject) + ": Init must be called first.",
                        EXT_CODE_NONE);
}

// The public call a sign-in runs for, which its log lines and the error the
// host hears name, however late behind pending steps it runs.
constexpr char kSignInCall[] = "InitUserPersistentAuth";

// A guest signs in anonymously on a key of this device only.
InitUserPersistentAuthOptions guestOptions() {
  InitUserPersistentAuthOptions options;
  options.is_ephemeral = true;
  options.is_anonymous = true;
  options.is_guest_retry = true;
  return options;
}

}  // namespace

void Jexobase::InitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                                      const std::string& access_token,
                                      const std::string& keyserver_address,
                                      const InitUserPersistentAuthOptions& options) {
  const PublicCall call;
  SignInBehindPendingSteps(lifecycle_, this, access_token, keyserver_address,
                           [this, uid, hardware_id, options](const SignInCredentials& credentials) {
                             signIn(uid, hardware_id, credentials, options);
                           });
}

void Jexobase::signIn(const UserID& uid_in, const std::string& hardware_id,
                      const SignInCredentials& credentials,
                      const InitUserPersistentAuthOptions& options_in) {
  const std::string& access_token = credentials.access_token;
  const std::string& keyserver_address = credentials.key_server_address;
  // What the sign-in reads of this life (the pool, the request layer) stays
  // until it returns.
  const EntryCall call(lifecycle_);
  if (!call.Up()) return;
  const auto ctx = Context::NewMainThreadContext(Context::JB_MEETING);
  UserID uid = uid_in;
  InitUserPersistentAuthOptions options = options_in;
  if (options.is_anonymous && uid.empty()) uid = UserID(anonymousUID());
  if (!options.is_anonymous && options.is_ephemeral) {
    Log(ctx, nullptr, kSignInCall, __LINE__, "is_ephemeral set without is_anonymous, ignoring",
        LogLevel_Info);
    options.is_ephemeral = false;
  }
  Log(ctx, nullptr, kSignInCall, __LINE__,
      "keyserver: " + keyserver_address + " uid: " + uid + " deviceid: " + hardware_id +
          to_string(options),
      LogLevel_Info);

  runWithReportErr(ctx, kSignInCall, [&] {
    // What the sign-in hands the host (its key-server line, the telemetry's
    // start) waits for the users' lock to be released: on this main-thread
    // context it reaches the host at once, and the host may call back in.
    std::optional<std::string> key_server_line;
    bool start_telemetry = false;
    WorkerThread* pool = nullptr;
    GlobalContext* user_gctx = nullptr;
    DeviceKeyProvider* user_provider = nullptr;
    mutateUserGCtx(uid, [&](GlobalContext* gctx, DeviceKeyProvider* provider) {
      user_gctx = gctx;
      user_provider = provider;
      Curly* curly = nullptr;
      IDeviceSecretStorageCache* cache = nullptr;
      std::uint64_t generation = 0;
      {
        std::lock_guard<std::mutex> lock(init_mutex_);
        if (!ja_ || answers_.Get() == nullptr || !device_secret_cache_ || !pool_) {
          throwInitFirst();
        }
        gctx->setJa(ja_.get());
        gctx->setManager(manager_.get());
        curly = answers_.Get();
        cache = device_secret_cache_.get();
        pool = pool_.get();
        generation = init_generation_;
      }
      gctx->setUID(uid);
      gctx->setHardwareID(hardware_id);
      if (!gctx->HasLog()) gctx->SetLog(&log_);

      UserFacadeObjects& objects = user_objects_[GlobalContext::GetMapKey(uid)];
      const bool stale = objects.init_generation != generation;
      if (const auto client = gctx->FindJBClient()) {
        client->UpdateAccessToken(access_token);
        client->UpdateAddress(keyserver_address);
      } else {
        const auto made =
            std::make_shared<RESTRaradiverClient>(gctx, keyserver_address, access_token, *curly);
        gctx->setJBClient(made);
        key_server_line =
            std::string("running against ") + (made->IsDev() ? "dev" : "prod") + " key server";
      }
      if (!gctx->HasDeviceKeyPoster()) {
        gctx->setDeviceKeyPoster(std::make_unique<Phase1DeviceKeyPoster>(gctx, *cache));
      }
      // Uninit stopped the telemetry of the earlier Init for good.
      start_telemetry = stale || !gctx->HasTelemetry();
      objects.init_generation = generation;

      if (!gctx->HasServerKeys()) gctx->setServerKeys(std::make_unique<ServerKeys>(gctx));
      gctx->setPerfInstrumenter(std::make_unique<PerformanceInstrumenter>());
    });
    // The context outlives the lock: entries are never removed while the
    // facade lives.
    if (key_server_line) {
      Log(ctx, nullptr, kFunctionObject, __LINE__, *key_server_line, LogLevel_Info);
    }
    if (start_telemetry) user_gctx->setTelemetry(ctx, std::make_unique<Telemetry>(user_gctx));

    const UserInitWork work{user_gctx, user_provider, options,     keyserver_address,
                            uid,       hardware_id,   access_token};
    pool->PushTask(ctx, [this, work](const std::shared_ptr<Context>& worker_ctx) {
      ensureDeviceKeyAndCallBack(worker_ctx, work);
    });
  });
}

void Jexobase::ensureDeviceKeyAndCallBack(const std::shared_ptr<Context>& ctx,
                                          const UserInitWork& work) {
  const std::lock_guard<WorkerOnlyMutex> serialised(user_init_mutex_);
  GlobalContext* gctx = work.gctx;
  const DeviceKeyOutcome outcome =
      ensureDeviceKey(*this, ctx, *gctx->GetDeviceKeyPoster(), *work.provider, work.options);
  gctx->setInitAuthOptions(work.options);

  if (outcome.ensured) {
    Log(ctx, nullptr, kFunctionObject, __LINE__, "successfully ensured device key loaded",
        LogLevel_Info);
    if (!gctx->HasIdpManager()) {
      const std::string proxy = getProxyAddress(ctx, work.keyserver_address);
      Log(ctx, nullptr, kFunctionObject, __LINE__,
          "using idp proxy: " + proxy + " (for keyserver: " + work.keyserver_address + ")",
          LogLevel_Info);
      Curly* curly = nullptr;
      {
        std::lock_guard<std::mutex> lock(init_mutex_);
        curly = answers_.Get();
      }
      if (curly == nullptr) {
        throwInitFirst();
      }
      gctx->setIdpManager(std::make_unique<IdpManager>(gctx, *curly, proxy));
    }
    if (work.options.is_guest_retry) gctx->GetTelemetry()->QueueGuestRetrySuccess(ctx, work.uid);
    gctx->setInitUserPersistentAuth();
  } else if (!work.options.is_ephemeral && outcome.guest_retry_eligible &&
             !gctx->HasIdpInitOptions()) {
    Log(ctx, nullptr, kFunctionObject, __LINE__, "something went wrong, retrying as a guest",
        LogLevel_Info);
    gctx->GetManager()->PushTask(ctx, std::make_unique<RetryInitUserPersistentAuthAsGuestTask>(
                                          this, work.uid, work.hardware_id, work.access_token,
                                          work.keyserver_address, guestOptions()));
    return;
  }

  if (work.options.skip_callback) {
    Log(ctx, nullptr, kFunctionObject, __LINE__,
        "skipping callback because of option uid: " + work.uid + " hw_id: " + work.hardware_id,
        LogLevel_Info);
    return;
  }
  Log(ctx, nullptr, kFunctionObject, __LINE__,
      "calling back: uid: " + work.uid + " hw_id: " + work.hardware_id +
          " device_id: " + gctx->GetJBDeviceIDAllowEmpty().ToHexString(),
      LogLevel_Info);
  gctx->GetJa()->OnInitUserPersistentAuthEx(ctx, work.uid, work.hardware_id, work.access_token,
                                            work.keyserver_address, outcome.ensured,
                                            outcome.failure);
}

bool Jexobase::InitUserPersistentAuthComplete(const UserID& uid) {
  const EntryCall call(lifecycle_);
  if (!isInited()) return false;
  const auto ctx = Context::NewMainThreadContext(Context::JB_WEBINAR);
  try {
    return getUserGCtx(uid)->IsInitedAndAuthed();
  } catch (...) {
    Log(ctx, nullptr, __func__, __LINE__,
        ExceptionToErrorDesc(__func__, std::current_exception()).printf(), LogLevel_Error);
    return false;
  }
}

bool Jexobase::GetHasDeviceKeyInSecretStore(const UserID& uid, const std::string& hardware_id) {
  const EntryCall call(lifecycle_);
  if (!isInited()) return false;
  const auto ctx = Context::NewMainThreadContext(Context::JB_MEETING);
  Log(ctx, nullptr, __func__, __LINE__, "uid: " + uid + " hw_id: " + hardware_id, LogLevel_Info);
  GlobalContext* gctx = nullptr;
  DeviceKeyProvider* provider = nullptr;
  try {
    gctx = getUserGCtx(uid);
    provider = getUserDeviceKeyProvider(uid);
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("error getting gctx, returning false: ") + e.what(), LogLevel_Error);
    return false;
  }
  if (!gctx->IsInitedAndAuthed()) {
    Log(ctx, nullptr, __func__, __LINE__, "gctx did not complete init, returning false",
        LogLevel_Info);
    return false;
  }
  if (!provider->HasDeviceKey()) {
    Log(ctx, nullptr, __func__, __LINE__, "device key not set, returning false", LogLevel_Info);
    return false;
  }
  return true;
}

void Jexobase::Logout(const UserID& uid, const std::string& hardware_id) {
  const EntryCall call(lifecycle_);
  if (!isInited()) return;
  const auto ctx = Context::NewMainThreadContext(Context::JB_MEETING);
  Log(ctx, nullptr, __func__, __LINE__, "uid: " + uid + " hw_id: " + hardware_id, LogLevel_Debug);
  runWithReportErr(ctx, __func__, [&] {
    IDeviceSecretStorageCache* cache = nullptr;
    {
      std::lock_guard<std::mutex> lock(init_mutex_);
      cache = device_secret_cache_.get();
    }
    cache->Remove(ctx, uid, hardware_id, InitUserPersistentAuthOptions{});
  });
}

std::string Jexobase::getProxyAddress(const std::shared_ptr<Context>& ctx, const std::string& url) {
  try {
    URL parsed(url);
    parsed.SetHost("proxy." + parsed.GetHost()).ThrowOnError();
    return parsed.ToString();
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__, std::string("failed to get proxy address: ") + e.what(),
        LogLevel_Error);
    return "";
  }
}

GlobalContext* Jexobase::getUserGCtx(const UserID& uid) {
  std::lock_guard<std::mutex> lock(users_mutex_);
  const auto it = users_.find(GlobalContext::GetMapKey(uid));
  if (it == users_.end()) throw UnknownUserError(uid, users_.size());
  return it->second->GetGCtx();
}

DeviceKeyProvider* Jexobase::getUserDeviceKeyProvider(const UserID& uid) {
  std::lock_guard<std::mutex> lock(users_mutex_);
  const auto it = users_.find(GlobalContext::GetMapKey(uid));
  if (it == users_.end()) throw UnknownUserError(uid, users_.size());
  return it->second->GetDeviceKeyProvider();
}

GlobalContext* Jexobase::mutateUserGCtx(
    const UserID& uid, const std::function<void(GlobalContext*, DeviceKeyProvider*)>& fn) {
  std::lock_guard<std::mutex> lock(users_mutex_);
  std::unique_ptr<GlobalContextWithDeviceKey>& entry = users_[GlobalContext::GetMapKey(uid)];
  if (!entry) {
    entry = std::make_unique<GlobalContextWithDeviceKey>();
    if (users_clock_ != nullptr) entry->GetGCtx()->setClock(users_clock_);
  }
  fn(entry->GetGCtx(), entry->GetDeviceKeyProvider());
  return entry->GetGCtx();
}

void Jexobase::setRaradiverClient(const UserID& uid, std::unique_ptr<IRaradiverClient>&& client) {
  mutateUserGCtx(uid, [&](GlobalContext* gctx, DeviceKeyProvider*) {
    if (!gctx->HasLog()) gctx->SetLog(&log_);
    user_objects_[GlobalContext::GetMapKey(uid)].host_set_client = client != nullptr;
    gctx->setJBClient(std::shared_ptr<IRaradiverClient>(std::move(client)));
  });
}

void Jexobase::releaseObjectsOverCurlyAndCache() {
  std::lock_guard<std::mutex> lock(users_mutex_);
  for (const auto& [key, entry] : users_) {
    GlobalContext* gctx = entry->GetGCtx();
    if (!user_objects_[key].host_set_client) gctx->setJBClient(nullptr);
    gctx->setDeviceKeyPoster(nullptr);
    gctx->setIdpManager(nullptr);
  }
}

void Jexobase::SetClock(const UserID& uid, IClock* clock) {
  mutateUserGCtx(uid, [clock](GlobalContext* gctx, DeviceKeyProvider*) { gctx->setClock(clock); });
}

void Jexobase::SetUsersClock(IClock* clock) {
  std::lock_guard<std::mutex> lock(users_mutex_);
  users_clock_ = clock;
  budget_clocks_.SetHost(clock != nullptr ? clock : g_systemClock);
}

void Jexobase::SetSteadyClock(IClock* clock) { budget_clocks_.SetSteady(clock); }

}  // namespace jexobase
