#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/i_jexo_phone.h"
#include "api/init_user_persistent_auth_options.h"
#include "api/user_id.h"
#include "core/error_desc.h"
#include "support/fake_key_server.h"
#include "support/fake_web_service.h"
#include "support/heartbeat_pump.h"
#include "support/in_memory_secret_store.h"
#include "support/manual_clock.h"
#include "support/patience.h"
#include "support/recording_jexo_phone_app.h"

namespace jexobase::phone {
class Runner;
}

namespace jexobase::testing {

// A host of the phone object made by CreateJexoPhoneShared: the recording
// phone host app, its secret store, a fake host web service in front of a
// key server that the hosts of one test share, and a Heartbeat pump on the
// test's thread, which plays the host's main thread. The web service queues
// the answers it makes on library threads; each turn of the host's loop
// (Step) first hands them to WebServiceResponse, then calls Heartbeat. While
// the host lives the library's testing switch is on, so key-server retries
// do not sleep.
//
// The phone runs on clock(), the system's time plus what the pump or a row
// moved it by, unless the library's own clock is a test's (ScopedSystemClock)
// when the host is made: rows keep real-time timing, and work the pump runs
// that waits on it fails its row and is ended by that clock moving on
// (HeartbeatPump::PumpUntilEnded). A row may put the runner on a clock of
// its own (Runner::SetClock).
class PhoneTestHost {
 public:
  static inline const std::string kAccessToken = "phone-token-1-of-the-test-host";

  // The key server is the caller's and outlives the host.
  PhoneTestHost(FakeKeyServer& server, UserID uid, std::string hardware_id);
  // Takes the phone object down (Uninit joins its worker) and drops it, then
  // stops the web service.
  ~PhoneTestHost();
  PhoneTestHost(const PhoneTestHost&) = delete;
  PhoneTestHost& operator=(const PhoneTestHost&) = delete;

  void Init();
  // Has the sign-in trust the test PKI, then InitUserPersistentAuth of this
  // host's user and device against the key server.
  void SignIn(const InitUserPersistentAuthOptions& options = {});
  // Init and SignIn, then pumps until the answer; true when it reports
  // success.
  bool InitAndSignIn();
  // Pumps until the host has that many sign-in answers in all.
  bool PumpUntilAnswers(std::size_t count);
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience);
  // One turn of the host's main loop: the queued answers, then Heartbeat.
  void Step();
  // Hands every answer queued so far to WebServiceResponse.
  void DeliverAnswers();
  // Drops the phone object without Uninit, as a host that forgets it does:
  // its destructor takes it down. Only the fakes may be used afterwards.
  void Drop();
  // Drops the phone object and makes another, not yet initialised, over the
  // same fakes: a host that starts its phone afresh.
  void Recreate();

  IJexoPhone& phone() { return *phone_; }
  // The object behind phone(), for its test hook.
  phone::Runner& runner();
  RecordingJexoPhoneApp& app() { return app_; }
  const RecordingJexoPhoneApp& app() const { return app_; }
  InMemorySecretStore& secrets() { return secrets_; }
  FakeWebService& web() { return web_; }
  FakeKeyServer& server() { return server_; }
  HeartbeatPump& pump() { return pump_; }
  ManualClock& clock() { return clock_; }
  const UserID& uid() const { return uid_; }
  const std::string& hardware_id() const { return hardware_id_; }

  // What `component` logged in `function` to the host's OnJexobaseLog, each
  // after its level letter ("I ...", "E ...").
  std::vector<std::string> Lines(const std::string& function,
                                 const std::string& component = "phone::Runner") const;
  // How many lines the host's log received that contain `text`.
  std::size_t LogCount(const std::string& text) const;
  // How many messages the host was given to send for one call.
  std::size_t SentCount(const std::string& session_id) const;
  // The keys and the errors the host received for one call.
  std::vector<CallKeys> Keys(const std::string& session_id) const;
  std::vector<ErrorDesc> CallErrors(const std::string& session_id) const;

 private:
  // Makes phone_ and puts it on the host's clock.
  void makePhone();

  bool was_testing_;
  FakeKeyServer& server_;
  const UserID uid_;
  const std::string hardware_id_;
  RecordingJexoPhoneApp app_;
  InMemorySecretStore secrets_;
  FakeWebService web_;
  std::mutex answers_mutex_;
  std::vector<std::string> answers_;
  // Outlives the phone, whose threads wait on it.
  ManualClock clock_{ManualClock::kRunsWithTheSystem};
  std::shared_ptr<IJexoPhone> phone_;
  // The phone of phone_, cleared before it is dropped, for the loop's turns,
  // which may come on another thread than the one dropping it.
  std::atomic<IJexoPhone*> current_{nullptr};
  HeartbeatPump pump_;
};

}  // namespace jexobase::testing
