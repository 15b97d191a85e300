#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/i_jexo_phone.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "core/forwarding_logger.h"
#include "core/heartbeat_logger.h"
#include "core/labeling_logger.h"
#include "core/lifecycle.h"
#include "core/take_down_budget.h"
#include "phone/call.h"
#include "phone/call_table.h"
#include "phone/i_on_send_pkp_result_sink.h"
#include "phone/phone.pb.h"
#include "runtime/contextified.h"
#include "transport/host_answer_port.h"
#include "transport/server_keys.h"
#include "util/sign_in_credentials.h"

namespace jexobase {

class Context;
class DeviceKeyProvider;
class GlobalContext;
class IClock;
class LocalDeviceSecretStorageCache;
class Manager;
class WorkerThread;

namespace phone {

// The phone library object behind IJexoPhone. The host initialises it with
// its phone app and secret store, signs one user in, and then drives calls
// by session id: StartCall makes a Call and has its own key pack posted on
// the worker "phone::Runner", the partner's messages come in through
// OnRecvUserMessage, and everything the host hears leaves as a task of the
// runner's Manager.
//
// Every public operation returns at once and never throws. The host may
// make them from any of its threads: the calls and the queued key packs
// are one table under its own lock (CallTable). The worker reaches the
// per-user context only through its synchronised members, and hands
// results back as Manager tasks.
class Runner : public IJexoPhone,
               public Contextified,
               public LabelingLogger,
               public IOnSendPKPResultSink {
 public:
  Runner();
  // Runs Uninit when still initialised, so that no worker outlives what it
  // uses.
  ~Runner() override;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // The object's life, which its destroy function goes through.
  Lifecycle& lifecycle() { return lifecycle_; }

  void WebServiceResponse(const std::string& response) override;
  void Uninit() override;
  void InitUserPersistentAuth(const UserID& user, const std::string& hardware_id,
                              const std::string& access_token,
                              const std::string& key_server_address,
                              const InitUserPersistentAuthOptions& options) override;
  bool InitUserPersistentAuthComplete(const UserID& user) override;
  // The phone object takes no part in the RPC channel between instances.
  void IncomingIPCMessage(const std::string& message) override;
  // Runs the queued host callbacks.
  void Heartbeat() override;

  // Refuses a null app or secret store; a failed Init leaves the runner
  // uninitialised. Asked for behind an Uninit that waits for the outermost
  // public call, it waits too.
  void Init(IJexoPhoneApp* app, ISecretStore* secret_store) override;
  void StartCall(const UserID& partner, const std::string& partner_hardware_id,
                 const std::string& call_session_id, bool is_caller) override;
  void EndCall(const std::string& call_session_id) override;
  ErrorOrResult<std::string> GetCallerSecurityCode(const std::string& call_session_id) override;
  void OnRecvUserMessage(const std::string& call_session_id,
                         const std::vector<std::uint8_t>& message) override;

  void OnSendPKPResult(
      const std::string& session_id, const CallEnd& posted_for,
      const ErrorOrResult<::phone::ParticipantKeyPack, ErrorDesc>& result) override;

  // What the server-key store of the next sign-in trusts: the pinned roots
  // unless a test deployment names its own.
  void SetServerKeysSettings(ServerKeysSettings settings);
  // The clock of every later Init's context in place of the system's (not
  // owned; outlives the runner), and of the current one.
  void SetClock(IClock* clock);
  // The steady clock that bounds Uninit's waits beside the context's clock
  // (SetClock's), as Service::SetSteadyClock does the service's.
  void SetSteadyClock(IClock* clock);
  // How many partner key packs wait for their calls.
  std::size_t QueuedKeyPackCount() const { return calls_.QueuedCount(); }
  // How many ended sessions the queue remembers, to keep their late packs
  // out.
  std::size_t EndedSessionCount() const { return calls_.EndedCount(); }
  // How many calls are on.
  std::size_t CallCount() const { return calls_.SessionIDs().size(); }

 private:
  // One Heartbeat's work.
  void beat();
  // Init's and Uninit's steps, which the lifecycle runs.
  void init(IJexoPhoneApp* app, ISecretStore* secret_store);
  void uninit();
  // What the lifecycle does for an Uninit that comes while another thread
  // takes the object down: nothing more of that take-down reaches the host.
  void cutHostOff();

  // Up: what the public calls test.
  bool isInited() const;
  // Runs `call`, a public call on a call of the phone, as a public call,
  // behind the steps still pending (an Uninit, the Init and sign-in after
  // it), as the sign-in runs: it is for the life they make.
  void inTurn(std::function<void()> call);
  // A main-thread context of the phone app, carrying the device key once it
  // is ensured.
  std::shared_ptr<Context> mainThreadCtx() const;
  void initObjects(IJexoPhoneApp* app, ISecretStore* secret_store);
  // InitUserPersistentAuth's steps, on the life it is for.
  void signIn(const UserID& user, const std::string& hardware_id,
              const SignInCredentials& credentials, const InitUserPersistentAuthOptions& options);
  void setUpUser(const std::shared_ptr<Context>& ctx, const UserID& user,
                 const std::string& hardware_id, const std::string& access_token,
                 const std::string& key_server_address,
                 const InitUserPersistentAuthOptions& options);
  void ensureDeviceKeyBackground(const std::shared_ptr<Context>& ctx,
                                 const std::string& access_token,
                                 const std::string& key_server_address);
  // Tells the host how the sign-in ended, at its next Heartbeat.
  void answerSignIn(const std::shared_ptr<Context>& ctx, const std::string& access_token,
                    const std::string& key_server_address, bool success, const std::string& error);
  void endCalls(const std::shared_ptr<Context>& ctx);
  // EndCall's steps, also for Uninit, when the runner no longer counts as
  // up.
  void endCall(const std::string& session_id);
  void shutDownObjects(const std::shared_ptr<Context>& ctx);
  // Hands a failure of Heartbeat or WebServiceResponse to the host at once.
  void reportHostError(const std::shared_ptr<Context>& ctx, const std::string& operation);

  // The call of `session_id`, held for as long as the caller keeps it: the
  // host may end the call from inside any callback of it, on this thread or
  // on a host thread it waits for there, and the call then goes on, ended,
  // until its method returns. Every method of a call is reached through
  // here. Throws "no active call" when none is on.
  std::shared_ptr<Call> activeCall(const std::string& session_id) const;
  void startCall(const std::shared_ptr<Context>& ctx, const UserID& partner,
                 const std::string& partner_hardware_id, const std::string& session_id,
                 bool is_caller);
  void recvUserMessage(const std::shared_ptr<Context>& ctx, const std::string& session_id,
                       const std::vector<std::uint8_t>& message);
  // Runs a method of `call` as its next step (Call::InTurn): now, or, when
  // a step of it is under way, once that has returned, on its thread.
  // `handle` therefore holds copies of what it uses, and is handed `ctx`
  // made for the thread that runs it (a step asked on the host's thread
  // and run on one of the library's leaves what it hands the host for the
  // host's next call on a thread of its own). Its failure is the
  // call's own: it reaches the host as that call's error, and not at all
  // once the host has ended the call, also when it started another under
  // the same session id from a line of it.
  static void handleOnCall(const std::shared_ptr<Context>& ctx, const std::shared_ptr<Call>& call,
                           const std::string& operation,
                           std::function<void(Call&, const std::shared_ptr<Context>&)> handle);
  void sendPKPBackground(const std::shared_ptr<Context>& ctx, const Call& call);
  // An error of a session that has no call to own it.
  void reportErr(const std::shared_ptr<Context>& ctx, const std::string& session_id,
                 const ErrorDesc& error);

  // What the LabelingLogger base writes to: the logger while initialised,
  // nothing otherwise. Declared first, so that it outlives every member
  // that logs.
  ForwardingLogger log_;
  // The take-down budgets' clocks: SetClock's (once there is a life), and
  // SetSteadyClock's.
  TakeDownClocks budget_clocks_;
  // Down, starting, up or stopping, whichever thread calls.
  Lifecycle lifecycle_;
  ServerKeysSettings server_keys_settings_ = DefaultServerKeysSettings();
  IClock* clock_ = nullptr;

  std::unique_ptr<GlobalContext> gctx_;
  std::unique_ptr<DeviceKeyProvider> device_key_provider_;
  // Init replaces manager_ under it, and a destroy on another thread reads
  // it there, at any moment, to cut the host off.
  std::mutex manager_mutex_;
  // Shared with the logger made over it, which a line from another thread
  // may still be using when the next Init replaces the manager.
  std::shared_ptr<Manager> manager_;
  // Present exactly while the runner is initialised.
  std::shared_ptr<ILogger> logger_;
  // Present from the sign-in to Uninit: a user is set up.
  std::unique_ptr<WorkerThread> pool_;
  // A sign-in is setting the user up: one asked from inside it (from a line
  // it hands the host) is refused, as its worker would be replaced.
  std::atomic<bool> signing_in_ = false;
  std::unique_ptr<LocalDeviceSecretStorageCache> device_secret_cache_;
  CallTable calls_;
  // The request layer; the host's answers reach it under its own lock.
  HostAnswerPort answers_;
  HeartbeatLogger heartbeat_logger_;
};

}  // namespace phone
}  // namespace jexobase
