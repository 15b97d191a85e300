#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/user_id.h"
#include "core/context.h"
#include "core/error_desc.h"
#include "core/heartbeat_logger.h"
#include "core/labeling_logger.h"
#include "core/lifecycle.h"
#include "core/logger.h"
#include "runtime/contextified.h"
#include "runtime/worker_thread_pool.h"
#include "sigchain/inbox_registration.h"

namespace jexobase {

class DeviceKeyProvider;
class GlobalContext;
class IAppCommon;
class LentServiceUser;
class Task;

namespace sigchain_inbox {
class INotificationHandler;
}  // namespace sigchain_inbox

// An object the identity service makes over its own user (the e-mail and
// voicemail objects). The service lends it its per-user context and
// device-key provider, so that the object works as the service's user with
// the service's device key; neither is owned: the service outlives the
// object. The object owns its readiness flags, which fix both once it is
// initialised, its logger, its worker pool and its registration with the
// user's signature-chain inbox, and shares their lifecycle: Init starts the
// pool, Uninit takes it all down again, the destructor makes sure it is down.
//
// The service also lends it a LentServiceUser: when the service's Uninit
// revokes it, the object is taken down (Uninit) and lets go of the context
// and provider, and from then on refuses Init and answers every call as an
// object that is not initialised.
class ServiceUserObject : public Contextified, public LabelingLogger {
 public:
  // The derived object's Uninit at once, not waiting for the outermost
  // public call: what the loan's revocation and the destructor run.
  virtual void takeDown() = 0;
  // Holds and destroys the object: its Init and Uninit are its own, but a
  // destroy waits, as an entry object's does, for the revocation that
  // holds it (its destroy function goes through this).
  // Every public call of the object, const ones too, holds it.
  Lifecycle& lifecycle() const { return lifecycle_; }
  // Holds the service's loan for one life of the service; false when the
  // service revoked it already. Before Init.
  bool Borrow(std::shared_ptr<LentServiceUser> loan);

  // Each throws ClientException 1 "<call>: already inited" while the object
  // is initialised.
  void SetGlobalContext(GlobalContext* gctx);
  void SetDeviceKeyProvider(DeviceKeyProvider* provider);

  GlobalContext* GetGlobalContext() const { return GCtx(); }
  DeviceKeyProvider* GetDeviceKeyProvider() const;

 protected:
  // Contexts the object makes belong to `app`; `name` labels its log lines
  // and names its pool of `pool_size` threads. `handler` is the object
  // itself, as the inbox knows it.
  ServiceUserObject(Context::SourceApplication app, std::string const& name,
                    std::uint64_t pool_size, sigchain_inbox::INotificationHandler* handler);
  ~ServiceUserObject() override;

  bool isInited() const;
  bool isInitedAndAuthed() const;
  // isInitedAndAuthed, and the object's context is `user`'s.
  bool isSignedInAs(UserID const& user) const;
  void setAuthed(bool authed);
  // A fresh main-thread context of the object's application, through the
  // device-key provider when one was handed over.
  std::shared_ptr<Context> mainThreadCtx() const;
  // Throws ClientException 1/187 "<func>: InitUserPersistentAuth must first
  // be called on the Service" unless the lent context's user is signed in
  // and the service has not revoked its loan.
  void requireServiceSignedIn(const char* func) const;

  // Init's body. Reads the cache directory from `app` before taking mutex_
  // and writes its lines after releasing it (a host that calls back into
  // the object from there must not deadlock); refuses when already inited
  // (with a log line) or without `app` (ClientException 1 "Init:
  // <no_app_text>"). Once the service's user is signed in, calls
  // `register_app`, which takes the service's one app slot of the object's
  // kind (false while another live object holds it: Init is refused with
  // ClientException 1), makes the logger on the first run (lending it to
  // the context when that has none), makes and starts the pool, marks the
  // object inited and logs the build and the cache directory; a failure
  // after the registration frees the slot with `unregister_app`. Returns
  // the failure, null on success; a failure after the refusals is logged
  // once the object has a logger.
  // It runs through the object's Lifecycle, as every entry object's Init
  // does: an Init refused there (another thread starts or stops the object,
  // or an Uninit asked on a library thread still waits to take it down) is
  // logged with the reason and returned as ClientException 1.
  std::exception_ptr init(IAppCommon* app, std::string const& no_app_text,
                          std::function<bool()> const& register_app,
                          std::function<void()> const& unregister_app);
  // The object's public Uninit: its take-down through its Lifecycle, once
  // the outermost public call on the thread has returned; asked on one of
  // the library's threads (a web request), it is left pending for the
  // host's next call on a thread of its own, since it joins the pool.
  void askUninit();
  // Null unless inited.
  WorkerThreadPool* pool() const { return pool_.get(); }
  // Registers the object with the inbox from the pool: the inbox takes
  // handlers on worker threads only.
  void registerWithInbox(std::shared_ptr<Context> const& ctx);
  // Only keeps the call statistics; a failure goes to reportErr.
  void heartbeat();
  // Back to the state before Init: stops the pool, leaves the inbox, runs
  // what the Manager still holds, clears the instance label and finally
  // calls `unregister_app`. Each step runs even when an earlier one failed.
  // Does nothing unless inited.
  void uninit(std::function<void()> const& unregister_app);
  // Each derived destructor calls this first: takes the object down, and
  // the pool's calls use the derived object's members, and the inbox and
  // the context must not keep pointers into it. Then frees the service's
  // app slot the object may still hold. Never throws.
  void teardown();
  // Frees the service's app slot of the object's kind, when this object
  // holds it.
  virtual void releaseApp() = 0;
  // Test hook: throws ClientException 1 once the object has a logger (from
  // the first Init on).
  void setLogger(std::unique_ptr<ILogger> logger);
  // Queues `answer` for the host on the service's Manager. Dropped once the
  // service has shut that down: the service went while the call was under
  // way, and the host is cut off from that life.
  void queueAnswer(std::shared_ptr<Context> const& ctx, std::unique_ptr<Task> answer) const;
  // Logs the error and hands it to the host's error callback; never throws.
  void reportErr(std::shared_ptr<Context> const& ctx, ErrorDesc const& error) const;

  // Guards the two flags and the hand-over; the object's Init holds it for
  // its whole run.
  mutable std::mutex mutex_;
  // Init has completed.
  bool inited_ = false;
  // InitUserPersistentAuth has completed; meaningful only with inited_.
  bool authed_ = false;

 private:
  friend class LentServiceUser;
  // The service's user goes: Uninit, then the context, the provider and any
  // logger lent to the context are let go. Never throws.
  void leaveService();
  // Takes back the logger this object lent to the context, if it did.
  void takeBackLogger();
  // Closes the object's host gate and waits, within its bound, for the
  // calls into its app under way on other threads: the service's queue
  // reaches the app under its passes, and once the slot is freed the host
  // may free the app. Never with mutex_ held.
  void closeHostCalls();
  // Nothing of the object reaches its app any more: its slot is freed, and
  // its lines and answers go nowhere. Any thread.
  void cutHostOff();
  void refuseWhileInited(const char* call) const;
  // Init's steps, run as the Lifecycle's start (see init).
  std::exception_ptr initSteps(IAppCommon* app, std::string const& no_app_text,
                               std::function<bool()> const& register_app,
                               std::function<void()> const& unregister_app);
  // Init's steps under mutex_; they call nothing of the host's.
  std::exception_ptr initLocked(std::exception_ptr const& config_error,
                                std::function<bool()> const& register_app,
                                std::function<void()> const& unregister_app);
  void startPool();
  void stopPool();

  Context::SourceApplication const app_;
  std::string const name_;
  std::uint64_t const pool_size_;
  DeviceKeyProvider* device_key_provider_ = nullptr;
  sigchain_inbox::InboxRegistration inbox_registration_;
  // Made by the first Init (or handed over by setLogger), kept until the
  // destructor or the service's revocation: the context may have been lent
  // it. Shared with the lines on their way through it on other threads.
  std::shared_ptr<ILogger> logger_;
  HeartbeatLogger heartbeat_logger_;
  std::unique_ptr<WorkerThreadPool> pool_;
  std::shared_ptr<LentServiceUser> loan_;
  // Held by const calls too: a hold changes nothing the object holds.
  mutable Lifecycle lifecycle_;
};

// The instance label of an object working as `user` on `hardware_id`:
// "[u:<user> d:<hardware id>]", five characters of each (a shorter id whole).
std::string UserDeviceLabel(std::string const& user, std::string const& hardware_id);

}  // namespace jexobase
