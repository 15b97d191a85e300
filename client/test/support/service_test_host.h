#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/i_service.h"
#include "api/init_user_persistent_auth_options.h"
#include "core/recording_logger.h"
#include "runtime/db_test_support.h"
#include "support/fake_key_server.h"
#include "support/fake_web_service.h"
#include "support/heartbeat_pump.h"
#include "support/in_memory_secret_store.h"
#include "support/manual_clock.h"
#include "support/patience.h"
#include "support/recording_jexo_app_service.h"

namespace jexobase {
class Context;
class Service;
}  // namespace jexobase

namespace jexobase::testing {

// A host of the identity and device service made by CreateJbServiceShared:
// the recording service host app, its secret store, a cache directory of its
// own (the user's SQLCipher database lands there), a fake host web service in
// front of a fake key server that serves the chains posted to it, and a
// Heartbeat pump on the test's thread, which plays the host's main thread;
// work the pump runs that waits on clock() fails its row and is ended by
// that clock moving on (HeartbeatPump::PumpUntilEnded). The web service answers only when that
// thread turns (Step), as a real host's does; a test that needs other delivery sets it on web().
// While the host lives the library's testing switch is on, so key-server
// retries do not sleep.
class ServiceTestHost {
 public:
  static inline const UserID kUID{"alice"};
  static inline const std::string kHardwareID = "hw-service";
  static inline const std::string kAccessToken = "service-token-5e0f3a9c-of-the-test-host";
  static inline const std::string kDeviceName = "room-4";

  ServiceTestHost();
  // A host whose requests go to `server` and whose service keeps its
  // secrets in `secrets` and its database in `cache_dir`, all kept by the
  // caller and outliving the host: a host process that starts again over
  // the device's store and directory.
  ServiceTestHost(FakeKeyServer& server, InMemorySecretStore& secrets,
                  const std::string& cache_dir);
  // Takes the service down and drops it, then stops the web service.
  ~ServiceTestHost();
  ServiceTestHost(const ServiceTestHost&) = delete;
  ServiceTestHost& operator=(const ServiceTestHost&) = delete;

  void Init();
  // One turn of the host's main loop: hands over the web answers that have
  // come, then calls Heartbeat. The pump turns it.
  void Step();
  // Sends this host's key-server requests to `other`'s fake key server, as
  // another device of the same user; server() then names that server. Before
  // Init.
  void UseKeyServerOf(ServiceTestHost& other);
  // Requests to `other`'s address go to it from now on, the rest as
  // before: a second key server that a peer may name (not owned; it
  // outlives the host).
  void AlsoServe(FakeKeyServer& other);
  // Drops the service without Uninit, as a host that forgets it does: its
  // destructor takes it down. Only the fakes may be used afterwards.
  void Drop();
  // Puts the service's context, and the steady bound of Uninit's waits, on
  // clock() (Service::SetClock, Service::SetSteadyClock); after Init, which
  // makes a new context each time.
  void UseManualClock();
  // Sign-in options naming kDeviceName.
  static InitUserPersistentAuthOptions Options();
  // InitUserPersistentAuth of this host's device against the fake key
  // server.
  void SignIn(const UserID& uid = kUID, const InitUserPersistentAuthOptions& options = Options(),
              const std::string& access_token = kAccessToken);
  // Once `uid` is signed in: registers the device key's signing seed and
  // X25519 private key and the per-user-key seeds of the user's stored
  // record with the freed-memory watch. On the host's thread.
  void WatchSignedInSecrets(const UserID& uid);
  // Init, SignIn and pumps until the answer; false when it failed or did
  // not come.
  bool InitAndSignIn();
  // Pumps until the host has that many sign-in answers in all.
  bool PumpUntilAnswers(std::size_t count);
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience);
  // How the host's loop turns until a condition holds: PumpUntil unless a
  // test drives more hosts at once.
  using PumpUntilFn = std::function<bool(const std::function<bool()>&)>;
  // Starts an operation with `start` and pumps until the host has one more
  // `callback`; returns that answer, or an error "no answer" when none came.
  RecordedCall Answer(const std::string& callback, const std::function<void()>& start,
                      const PumpUntilFn& pump_until = nullptr);

  // Installs a logger that writes into lines() as the service's logger
  // (Service::setLogger) and returns it; before Init.
  void RecordLines();
  // What `component` logged in `function`, each after its level letter.
  std::vector<std::string> Lines(const std::string& component, const std::string& function) const;
  // The same from the host's OnJexobaseLog.
  std::vector<std::string> HostLines(const std::string& component,
                                     const std::string& function) const;
  RecordingLogger& lines() { return *lines_; }

  IService& service() { return *service_; }
  // The service's own operations, beyond IService.
  Service& impl();
  // A worker Context of the service's device, made as the service's own
  // worker makes one (support/for_object.h): for a row that drives the
  // service's parts straight.
  std::shared_ptr<Context> WorkerCtx();
  RecordingJexoAppService& app() { return app_; }
  InMemorySecretStore& secrets() { return *secret_store_; }
  FakeKeyServer& server() { return *key_server_; }
  FakeWebService& web() { return web_; }
  HeartbeatPump& pump() { return pump_; }
  ManualClock& clock() { return clock_; }
  std::string cache_dir() const { return cache_dir_; }

 private:
  bool was_testing_;
  RecordingJexoAppService app_;
  InMemorySecretStore secrets_;
  // The store the service is given: secrets_ unless handed in.
  InMemorySecretStore* secret_store_ = &secrets_;
  TempDir dir_;
  // The directory the service is given: dir_ unless handed in.
  std::string cache_dir_ = dir_.str();
  FakeKeyServer server_;
  // The server the web service answers from: server_ unless shared.
  FakeKeyServer* key_server_ = &server_;
  FakeWebService web_;
  ManualClock clock_;
  std::shared_ptr<IService> service_;
  // The service of service_, cleared before it is dropped, for the loop's
  // turns, which may come on another thread than the one dropping it.
  std::atomic<IService*> current_{nullptr};
  // What the web service answers to; outlives service_ while the
  // destructor that Drop starts still takes requests.
  std::atomic<IService*> answering_{nullptr};
  HeartbeatPump pump_;
  std::shared_ptr<RecordingLogger> lines_ = std::make_shared<RecordingLogger>();
};

}  // namespace jexobase::testing
