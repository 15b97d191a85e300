#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "api/i_jexobase.h"
#include "api/i_service.h"
#include "api/jb_device_id.h"
#include "api/user_id.h"
#include "runtime/db_test_support.h"
#include "support/call_log.h"
#include "support/fake_key_server.h"
#include "support/host_loop.h"
#include "support/in_memory_secret_store.h"
#include "support/jexobase_test_host.h"
#include "support/recording_jexo_app.h"
#include "support/recording_jexo_app_service.h"
#include "support/service_test_host.h"

namespace jexobase::testing {

// One device of a user as its host runs it: the identity service (IService)
// and the meeting facade (IJexobase) of the same user and hardware id, each
// on a HostLoop of its own that plays that instance's main thread, and both
// answered by the scenario's one key server, which every device and user
// share. The device's secret store and cache directory (where the service
// keeps the user's SQLCipher database) belong to the device and outlive the
// instances, so that Restart reopens them. Both web services answer only
// when their loop turns, before its Heartbeat, as a real host's do.
//
// The facade neither sends nor takes IPC frames, and the service sends them
// only to peers that called it first, so the host carries none between the
// two.
//
// Every call into an instance runs on that instance's loop (Service,
// Facade); the test's thread only waits on what the host apps record. The
// library's testing switch must be on while devices live (key-server
// retries then do not sleep): hold a ScopedTestingSwitch.
class SystemDevice {
 public:
  // The hosts of both instances, neither initialised yet. `server` is kept
  // by the caller and outlives the device.
  SystemDevice(FakeKeyServer& server, UserID uid, std::string hardware_id, std::string device_name);
  // A second process of `device`'s host, as a host with a helper process
  // runs one: the same user, hardware id, device name and secret store, a
  // cache directory of its own. `device` outlives it.
  explicit SystemDevice(SystemDevice& device);
  // Takes both instances down, each on its own loop.
  ~SystemDevice();
  SystemDevice(const SystemDevice&) = delete;
  SystemDevice& operator=(const SystemDevice&) = delete;

  // Init of both instances unless done since they were made, then
  // InitUserPersistentAuth of the user on both; waits for both answers and
  // says whether both succeeded.
  bool SignIn();
  // Both instances taken down (Uninit) and made again over the same secret
  // store and directory, as when the host process starts again; neither is
  // initialised. What the host kept in memory (the facade's memory store)
  // is gone.
  void Restart();

  // Runs fn(instance) on that instance's loop and returns its result.
  template <typename Fn>
  auto Service(Fn&& fn) {
    return service_loop_.Call([&] { return fn(service_host_->service()); });
  }
  template <typename Fn>
  auto Facade(Fn&& fn) {
    return facade_loop_.Call([&] { return fn(facade_host_->jexobase()); });
  }
  // Starts an operation with `start` on the service's loop and waits until
  // the service's host has one more `callback`; returns that answer, or an
  // error "no answer" (and a test failure) when none came.
  RecordedCall Answer(const std::string& callback, const std::function<void(IService&)>& start);

  // This device's id as the service tells it now (empty once deprovisioned).
  JBDeviceID ServiceDeviceID();

  const UserID& uid() const { return uid_; }
  const std::string& hardware_id() const { return hardware_id_; }
  // What the current instances' hosts recorded; a Restart starts afresh.
  RecordingJexoAppService& service_app() { return service_host_->app(); }
  RecordingJexoApp& facade_app() { return facade_host_->app(); }
  // The host's memory store of the current facade.
  RecordingMemoryStore& memory() { return facade_host_->memory(); }
  InMemorySecretStore& secrets() { return secrets_; }
  const std::filesystem::path& cache_dir() const { return dir_.path(); }

 private:
  // Over `shared_secrets` when given, else over a store of its own.
  SystemDevice(FakeKeyServer& server, UserID uid, std::string hardware_id, std::string device_name,
               InMemorySecretStore* shared_secrets);
  // Makes the instances' hosts, each on its loop.
  void makeHosts();
  // Drops them, each on its loop.
  void dropHosts();

  FakeKeyServer& server_;
  const UserID uid_;
  const std::string hardware_id_;
  const std::string device_name_;
  InMemorySecretStore own_secrets_;
  // The device's own store, or the one of the device this is a second
  // process of.
  InMemorySecretStore& secrets_;
  TempDir dir_;
  // Made, used and dropped only on their loops' threads.
  std::unique_ptr<ServiceTestHost> service_host_;
  std::unique_ptr<JexobaseTestHost> facade_host_;
  // Whether the current instances have been initialised.
  bool started_ = false;
  HostLoop service_loop_;
  HostLoop facade_loop_;
};

}  // namespace jexobase::testing
