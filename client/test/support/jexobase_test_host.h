#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "api/i_jexobase.h"
#include "api/init_user_persistent_auth_options.h"
#include "api/user_id.h"
#include "core/recording_logger.h"
#include "support/fake_key_server.h"
#include "support/fake_web_service.h"
#include "support/heartbeat_pump.h"
#include "support/in_memory_secret_store.h"
#include "support/manual_clock.h"
#include "support/recording_jexo_app.h"
#include "support/recording_memory_store.h"

namespace jexobase {
class Jexobase;
}

namespace jexobase::testing {

// A host of the meeting facade made by CreateJexobaseShared: the recording
// host app, its secret and memory stores, a fake host web service in front
// of a fake key server, and a Heartbeat pump on the test's thread, which
// plays the host's main thread. The web service answers on the requesting
// library thread, so that no answer outlives the request layer it is for,
// unless the test has it answer as a real host does (AnswerOnMainLoop): then
// each turn of the pump first hands the answers due to WebServiceResponse.
// While the host lives the library's testing switch is on, so key-server
// retries do not sleep.
//
// Every user the facade signs in runs on clock(), however the row signs it
// in, unless the row put it on a clock of its own (Jexobase::SetClock) or
// the library's own clock is a test's (ScopedSystemClock) when the facade is
// made: the system's time plus what the pump or a row moved it by. Rows
// keep real-time timing, and work the pump runs that waits on it fails its
// row and is ended by that clock moving on (HeartbeatPump::PumpUntilEnded).
//
// The stores, the web service and the key server outlive the facade:
// Restart replaces the facade as a host process that starts again does.
// Hosts of several devices may sign in on one key server.
class JexobaseTestHost {
 public:
  static inline const UserID kUID{"alice"};
  static inline const std::string kHardwareID = "hw-1";
  static inline const std::string kAccessToken = "access-token-1-of-the-test-host";

  JexobaseTestHost();
  // A host of device `hardware_id` whose users sign in on `server`, kept by
  // the caller and outliving the host.
  JexobaseTestHost(FakeKeyServer& server, std::string hardware_id);
  // The same whose facade keeps its secrets in `secrets`, kept by the
  // caller and outliving the host: a host process that starts again over
  // the device's store.
  JexobaseTestHost(FakeKeyServer& server, std::string hardware_id, InMemorySecretStore& secrets);
  // Takes the facade down and drops it, then stops the web service.
  ~JexobaseTestHost();
  JexobaseTestHost(const JexobaseTestHost&) = delete;
  JexobaseTestHost& operator=(const JexobaseTestHost&) = delete;

  bool Init();
  // From now on answers wait for the host's main loop: Turn, the pump.
  void AnswerOnMainLoop();
  // One turn of the host's main loop: the answers due, then Heartbeat.
  void Turn();
  // A new facade in place of the current one, not yet initialised.
  void Restart();
  // Drops the facade without Uninit, as a host that forgets it does: its
  // destructor takes it down. Only Restart and the fakes may be used
  // afterwards.
  void Drop();

  // InitUserPersistentAuth of this host's device against the fake key
  // server.
  void SignIn(const UserID& uid = kUID, const InitUserPersistentAuthOptions& options = {},
              const std::string& access_token = kAccessToken);
  // Init, SignIn and pumps until the answer; false when one failed or the
  // answer did not come.
  bool InitAndSignIn();
  // Pumps until the host has that many sign-in answers in all; false when
  // they did not come.
  bool PumpUntilAnswers(std::size_t count);
  // Whether a line the host's log received contains `text`, and how many.
  std::size_t LogCount(const std::string& text) const;
  // Installs a logger that writes into lines() as the facade's logger
  // (Jexobase::setLogger); the lines stay with the host.
  void RecordLines();
  // What `component` logged in `function`, each after its level letter
  // ("I ...", "E ..."): from lines(), or from the host's OnJexobaseLog.
  std::vector<std::string> Lines(const std::string& component, const std::string& function) const;
  std::vector<std::string> HostLines(const std::string& component,
                                     const std::string& function) const;
  RecordingLogger& lines() { return *lines_; }

  IJexobase& jexobase() { return *jexobase_; }
  // The facade's own operations, beyond IJexobase.
  Jexobase& facade();
  RecordingJexoApp& app() { return app_; }
  InMemorySecretStore& secrets() { return *secret_store_; }
  RecordingMemoryStore& memory() { return memory_; }
  FakeKeyServer& server() { return server_; }
  std::string const& hardware_id() const { return hardware_id_; }
  FakeWebService& web() { return web_; }
  HeartbeatPump& pump() { return pump_; }
  ManualClock& clock() { return clock_; }

 private:
  // A key server of its own when `shared_server` is null.
  JexobaseTestHost(FakeKeyServer* shared_server, std::string hardware_id);
  // A new facade whose users run on clock().
  std::shared_ptr<IJexobase> makeFacade();
  // Takes the facade down, then drops it.
  void release();
  // Puts `next` in place of the facade (null: none) and hands back the one
  // it replaces, for the caller to let go of.
  std::shared_ptr<IJexobase> replace(std::shared_ptr<IJexobase> next);

  bool was_testing_;
  RecordingJexoApp app_;
  InMemorySecretStore secrets_;
  // The store the facade is given: secrets_ unless handed in.
  InMemorySecretStore* secret_store_ = &secrets_;
  RecordingMemoryStore memory_;
  std::unique_ptr<FakeKeyServer> own_server_;
  FakeKeyServer& server_;
  std::string const hardware_id_;
  FakeWebService web_;
  // Outlives every facade, whose threads wait on it.
  ManualClock clock_{ManualClock::kRunsWithTheSystem};
  std::shared_ptr<IJexobase> jexobase_;
  // The facade of jexobase_, cleared before it is dropped, for the calls
  // that may come on another thread than the one dropping it: the loop's
  // turns and the web answers. An answer handed over inside a web request,
  // on a library thread, reaches a facade that request still holds (its
  // take-down and destroy wait for the request to return).
  std::atomic<IJexobase*> current_{nullptr};
  HeartbeatPump pump_;
  std::shared_ptr<RecordingLogger> lines_ = std::make_shared<RecordingLogger>();
};

}  // namespace jexobase::testing
