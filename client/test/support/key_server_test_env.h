#pragma once

#include <memory>
#include <string>

#include "core/host_gate.h"
#include "core/recording_logger.h"
#include "runtime/global_context.h"
#include "support/fake_curly_host.h"
#include "support/fake_key_server.h"
#include "transport/key_server_domains.h"
#include "transport/rest_raradiver_client.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

class TestUserContext;

// One signed-in user whose REST key-server client reaches the fake key
// server through a request layer and a fake host: the set-up of every test
// that talks to a key server. The user's device key is known to the server,
// and the client is the global context's key-server client. Several
// environments (other users, or other devices of one user) may share one
// server. While the object lives, the library's testing switch is on, so
// retries do not sleep.
class KeyServerTestEnv {
 public:
  static inline const std::string kUID = "alice";
  static inline const std::string kHardwareID = "hw-1";
  static inline const std::string kAccessToken = "access-token-1-of-the-test-host";

  // Domain names for the address classification that tests use.
  static KeyServerDomains TestDomains();

  KeyServerTestEnv();
  // Signs `uid` in on `server` (kept by the caller) instead of a server of
  // its own.
  KeyServerTestEnv(const std::string& uid, FakeKeyServer& server);
  // Signs `uid` in on `server` as another instance of the library (another
  // device, not an object of the one under test): its frames pass a gate of
  // its own, and every Context WorkerCtx makes names that gate's object,
  // wherever it is made (inside a call of the object under test, from a
  // hook of the server that answers it).
  struct AnotherInstance {};
  KeyServerTestEnv(const std::string& uid, FakeKeyServer& server, AnotherInstance);
  // Connects the per-user context `user` (kept by the caller, its user id
  // set) to `server` under the device key `device_key`: its global context
  // and logger are the environment's, so that one device may stop and start
  // again on the same key and database.
  KeyServerTestEnv(TestUserContext& user, FakeKeyServer& server, const DeviceKey& device_key);
  // Connects `gctx` (kept by the caller, its user id set) to `server` with
  // `log` as its logger: for a context that a fixture owns otherwise.
  KeyServerTestEnv(GlobalContext& gctx, RecordingLogger& log, FakeKeyServer& server);
  ~KeyServerTestEnv();
  KeyServerTestEnv(const KeyServerTestEnv&) = delete;
  KeyServerTestEnv& operator=(const KeyServerTestEnv&) = delete;

  // A worker context, carrying the user's device key unless told otherwise.
  std::shared_ptr<Context> WorkerCtx(bool with_device_key = true) const;

  GlobalContext& gctx() { return gctx_; }
  FakeKeyServer& server() { return server_; }
  const std::shared_ptr<RESTRaradiverClient>& shared_client() const { return client_; }
  FakeWebService& web() { return host_.web(); }
  // The request layer the client sends through.
  ICurly& curly() { return host_.curly(); }
  RESTRaradiverClient& client() { return *client_; }
  RecordingLogger& log() { return log_; }
  const DeviceKey& device_key() const { return device_key_; }

 private:
  KeyServerTestEnv(const std::string& uid, FakeKeyServer* shared_server);
  KeyServerTestEnv(const std::string& uid, FakeKeyServer* shared_server, RecordingLogger* log,
                   GlobalContext* gctx, const DeviceKey& device_key,
                   std::shared_ptr<HostGate> own_object = nullptr);

  bool was_testing_;
  std::unique_ptr<RecordingLogger> own_log_;
  RecordingLogger& log_;
  std::unique_ptr<GlobalContext> own_gctx_;
  GlobalContext& gctx_;
  DeviceKey device_key_;
  std::unique_ptr<FakeKeyServer> own_server_;
  FakeKeyServer& server_;
  // The gate of the instance's own object; none when it is not another
  // instance.
  std::shared_ptr<HostGate> own_object_;
  FakeCurlyHost host_;
  std::shared_ptr<RESTRaradiverClient> client_;
};

}  // namespace jexobase::testing
