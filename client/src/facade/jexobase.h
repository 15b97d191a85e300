#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/i_jexobase.h"
#include "core/error_desc.h"
#include "core/forwarding_logger.h"
#include "core/heartbeat_logger.h"
#include "core/labeling_logger.h"
#include "core/lifecycle.h"
#include "core/lifecycle_link.h"
#include "core/take_down_budget.h"
#include "core/worker_only_mutex.h"
#include "facade/listed_meetings.h"
#include "meeting/i_meeting_finder.h"
#include "meeting/i_meeting_list.h"
#include "runtime/global_context.h"
#include "transport/host_answer_port.h"
#include "util/sign_in_credentials.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

class Context;
class DeviceKeyProvider;
class GlobalContextWithDeviceKey;
class IClock;
class IDeviceSecretStorageCache;
class IRaradiverClient;
class JexoAppAdapter;
class Manager;
class Meeting;
class MeetingAdapter;
class WorkerThread;

// The meeting side's entry object, made by the exported factories. Init
// builds the host task queue, the host adapter, the logger, the worker pool
// "jexobase_worker", the web-service bridge and the memory-store cache of
// device secrets; InitUserPersistentAuth builds a user's context and ensures
// the device key; CreateMeeting makes meetings; Heartbeat hands the queued
// work to the host. Every public call comes on the host's main thread and
// first tests, under the init mutex, that the facade is initialised.
//
// Lock order: users mutex, then init mutex; the meetings mutex is never held
// with the users mutex; the user-init mutex serialises the worker parts of
// InitUserPersistentAuth.
class Jexobase : public IJexobase,
                 public LabelingLogger,
                 public IMeetingFinder,
                 private IMeetingList {
 public:
  Jexobase();
  // Runs Uninit when still initialised, so that dropping the shared form
  // never destroys a running worker pool.
  ~Jexobase() override;
  Jexobase(const Jexobase&) = delete;
  Jexobase& operator=(const Jexobase&) = delete;
  // The object's life, which its destroy function goes through.
  Lifecycle& lifecycle() { return lifecycle_; }

  // The host's answer to a web-service request frame; handed to the bridge.
  void WebServiceResponse(const std::string& response) override;
  void Uninit() override;
  // Builds the user's context on the main thread, then ensures the device
  // key on the worker; the outcome reaches the host as
  // OnInitUserPersistentAuthEx on a later Heartbeat.
  void InitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                              const std::string& access_token, const std::string& keyserver_address,
                              const InitUserPersistentAuthOptions& options) override;
  bool InitUserPersistentAuthComplete(const UserID& uid) override;
  // The meeting side talks to no other library instance.
  void IncomingIPCMessage(const std::string& message) override;
  // Runs the queued host callbacks.
  void Heartbeat() override;
  // True when ready; on an initialised facade changes nothing and returns
  // true. Asked for behind an Uninit that waits for the outermost public
  // call, it waits too and returns true; its own failure is then only
  // logged. Never throws.
  bool Init(IJexoApp* app, ISecretStore* secret_store, IMemoryStore* memory_store) override;
  bool IsInited() override;
  bool GetHasDeviceKeyInSecretStore(const UserID& uid, const std::string& hardware_id) override;
  // The meeting, or the error that was also sent to the host as
  // OnJexobaseError.
  ErrorOrResult<std::shared_ptr<IMeeting>> CreateMeeting(const UserID& uid,
                                                         const std::string& hardware_id,
                                                         const MeetingDesc& desc,
                                                         IJexoMeetingApp* app) override;
  void OnUserCompletedInputAuthInfo(const JxLxProxyServer& proxy, bool completed) override;
  // Removes only the user's cached device secret from the host's memory
  // store; the user's context, device key and meetings stay.
  void Logout(const UserID& uid, const std::string& hardware_id) override;
  // The user's meeting with this id and type joined last, else the newest
  // not yet joined (a meeting left for good is no longer listed). Throws
  // ClientException 1002 "meeting not found" when there is none. Also serves
  // meetings that look for another meeting of their user (a breakout room's
  // parent), from their own threads.
  std::shared_ptr<Meeting> GetMeeting(const UserID& uid, const std::string& meeting_id,
                                      MeetingType type) override;

  // Installs the logger that Init uses instead of forwarding to the host.
  // Throws ClientException 1 "setLogger: too late to set logger" while one
  // is installed (Uninit releases it).
  void setLogger(std::unique_ptr<ILogger>&& logger);
  bool isInited();
  // Hands an error to the host as OnJexobaseError; "meeting not found"
  // (1002) is only logged. Never throws.
  void reportErr(const std::shared_ptr<Context>& ctx, const ErrorDesc& error);
  // Runs fn; an exception is turned into an ErrorDesc named after
  // `operation` and passed to reportErr. True when fn completed.
  bool runWithReportErr(const std::shared_ptr<Context>& ctx, const std::string& operation,
                        const std::function<void()>& fn);

  // The identity-provider proxy address: `url` with "proxy." in front of its
  // host; empty when `url` is no URL.
  std::string getProxyAddress(const std::shared_ptr<Context>& ctx, const std::string& url);
  // Throw UnknownUserError for a user without a context.
  GlobalContext* getUserGCtx(const UserID& uid);
  DeviceKeyProvider* getUserDeviceKeyProvider(const UserID& uid);
  // Finds or makes the user's context and provider and calls fn with them
  // under the users mutex.
  GlobalContext* mutateUserGCtx(const UserID& uid,
                                const std::function<void(GlobalContext*, DeviceKeyProvider*)>& fn);
  // A key-server client of the host's choosing for the user; kept over later
  // sign-ins and re-initialisations.
  void setRaradiverClient(const UserID& uid, std::unique_ptr<IRaradiverClient>&& client);
  void SetClock(const UserID& uid, IClock* clock);
  // The clock every user's context made from now on starts on, in place of
  // the system's (null: the system's; not owned, outlives the facade);
  // SetClock still moves one user.
  void SetUsersClock(IClock* clock);
  // The steady clock that bounds Uninit's waits beside the users' clock
  // (SetUsersClock's), as Service::SetSteadyClock does the service's.
  void SetSteadyClock(IClock* clock);

  std::shared_ptr<Meeting> meetingFactory(GlobalContext* gctx, IJexoMeetingApp* app,
                                          IMeetingFinder* finder, const MeetingDesc& desc);
  // The user's meeting equal to `desc`, chosen as above; throws
  // ClientException 1002.
  std::shared_ptr<Meeting> GetMeeting(const UserID& uid, const MeetingDesc& desc);
  void pumpIPC(const std::shared_ptr<Context>& ctx);
  // How many meetings the facade lists: those not yet left for good.
  std::size_t MeetingCount();

 private:
  // What the main-thread part of InitUserPersistentAuth hands its worker
  // part. The two pointers name the user's map entry, which lives as long as
  // the facade.
  struct UserInitWork {
    GlobalContext* gctx = nullptr;
    DeviceKeyProvider* provider = nullptr;
    InitUserPersistentAuthOptions options;
    std::string keyserver_address;
    UserID uid;
    std::string hardware_id;
    // Wiped by every copy, as the task that carries the work is copied
    // and dropped on the pool.
    std::string access_token;
    ~UserInitWork() { jexobox::util::WipeString(&access_token); }
  };
  // Which Init a user's telemetry was made for (Uninit stops it for good,
  // so the next sign-in after a new Init makes it again), and whether the
  // host set the user's key-server client.
  struct UserFacadeObjects {
    std::uint64_t init_generation = 0;
    bool host_set_client = false;
  };

  // Init's and Uninit's steps, which the lifecycle runs.
  bool init(IJexoApp* app, ISecretStore* secret_store, IMemoryStore* memory_store);
  void uninit();
  // What the lifecycle does for an Uninit that comes while another thread
  // takes the object down: nothing more of that take-down reaches the host.
  void cutHostOff();

  // Init's steps after the argument checks, under the init mutex; throws
  // when an object cannot be made.
  // Init's steps under init_mutex_; they call nothing of the host's. The
  // host's configuration was read before: its failure is thrown where the
  // cache directory is taken.
  void initLocked(IJexoApp* app, ISecretStore* secret_store, IMemoryStore* memory_store,
                  const std::string& cache_dir, const std::exception_ptr& config_error);
  // Init's lines to the host, once the facade is initialised.
  void logBuild(const std::shared_ptr<Context>& ctx);
  // Takes the meeting list and makes every meeting leave; a failing meeting
  // is logged and the others still leave.
  void leaveMeetings(const std::shared_ptr<Context>& ctx);
  // Points every per-user context at the adapter and manager of the last
  // Init.
  void repointUserContexts();
  // The per-user contexts, read under the users mutex.
  std::vector<GlobalContext*> userContexts();
  // Drops what the users' contexts built over the Curly and the
  // device-secret cache (the key-server client unless the host set it, the
  // device-key poster, the identity-provider manager), before Uninit releases
  // the Curly and the next Init replaces the cache; the next sign-in builds
  // them again. Until then a user's calls that need them fail cleanly.
  void releaseObjectsOverCurlyAndCache();
  // The main-thread part of InitUserPersistentAuth, run behind an Uninit
  // and Init still waiting, for the life they make.
  void signIn(const UserID& uid, const std::string& hardware_id,
              const SignInCredentials& credentials, const InitUserPersistentAuthOptions& options);
  // The worker part of InitUserPersistentAuth, on "jexobase_worker".
  void ensureDeviceKeyAndCallBack(const std::shared_ptr<Context>& ctx, const UserInitWork& work);
  // One Heartbeat's work.
  void beat();
  // A meeting's call asked on a library thread waits for this Heartbeat.
  void OnCallsLeftForAHostThread() override;
  void CarryOutLeftCalls() override;
  // The list holds a meeting from its Join on.
  void OnJoin(const MeetingAdapter& adapter) override;
  // Takes the meeting off the list; it goes once the host lets go of it.
  void OnLeftForGood(const MeetingAdapter& adapter) override;
  // The meetings' calls asked on library threads since the last Heartbeat.
  void carryOutLeftCalls();
  // Match a meeting of the list; null when none.
  std::shared_ptr<Meeting> findMeeting(
      const std::function<bool(const UserID&, const MeetingDesc&)>& matches);

  // Lives as long as the facade: what per-user contexts, meetings and the
  // pool log through. Drops lines while no logger is installed.
  ForwardingLogger log_;

  IJexoApp* app_ = nullptr;
  ISecretStore* secret_store_ = nullptr;
  IMemoryStore* memory_store_ = nullptr;

  // The take-down budgets' clocks: SetUsersClock's, and
  // SetSteadyClock's.
  TakeDownClocks budget_clocks_;
  // Down, starting, up or stopping, whichever thread calls; the facade
  // counts as initialised only while up.
  Lifecycle lifecycle_;
  // Shared with the meetings the facade made, which the host may keep
  // longer: severed first when the facade is freed.
  std::shared_ptr<LifecycleLink> link_;
  // Guards every object Init makes.
  std::mutex init_mutex_;
  std::uint64_t init_generation_ = 0;
  // Shared with the default logger, which a host thread may still be
  // writing through when the next Init replaces the manager.
  std::shared_ptr<Manager> manager_;
  std::unique_ptr<JexoAppAdapter> ja_;
  std::unique_ptr<WorkerThread> pool_;
  std::string cache_dir_;
  // The request layer; the host's answers reach it under its own lock.
  HostAnswerPort answers_;
  std::unique_ptr<IDeviceSecretStorageCache> device_secret_cache_;

  std::mutex users_mutex_;
  std::unordered_map<GlobalContext::MapKey, std::unique_ptr<GlobalContextWithDeviceKey>> users_;
  std::unordered_map<GlobalContext::MapKey, UserFacadeObjects> user_objects_;
  IClock* users_clock_ = nullptr;

  ListedMeetings meetings_;
  std::atomic<bool> calls_left_{false};

  // Sign-ins set up their device keys one at a time, on the pool.
  WorkerOnlyMutex user_init_mutex_;
  HeartbeatLogger heartbeat_logger_;
};

}  // namespace jexobase
