#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/local_device_secret_storage_cache.h"
#include "devicekeys/phase2_local_device_key_poster.h"
#include "devicekeys/unconfirmed_device_posts.h"
#include "sigchain/user.h"
#include "support/fake_key_server.h"
#include "support/in_memory_secret_store.h"
#include "support/key_server_test_env.h"
#include "support/test_user_context.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

// One run of the identity-and-device service for `uid` on this device: a
// fresh global context, device-secret cache, phase-2 poster and provider
// over the host's secret store and database directory, which outlive the
// run. Destroying it is a crash; another run on the same store and
// directory is the restart. Its own context carries no device key. Given
// `process`, the run is one of another process over the same store: what
// the posters of this one know of their posts is not known there.
class DeviceKeyServiceRun {
 public:
  DeviceKeyServiceRun(const std::string& uid, FakeKeyServer& server,
                      InMemorySecretStore& host_store, std::string dir,
                      ProcessDevicePosts& process = ProcessDevicePosts::OfThisProcess());

  // Runs `work` on a worker thread while the calling thread plays the
  // host's main thread, then what it queued; its failure is rethrown here.
  void OnWorker(const std::function<void()>& work);
  // Runs `call` (Ensure, Rotate ...) with the hosts' time running, for a
  // step whose requests fail and are retried after pauses on it.
  void WhileTimeRuns(const std::function<void()>& call);
  void Ensure(const InitUserPersistentAuthOptions& options = {});
  // The service's start: the key, then the database under it, the inbox and
  // the user loader.
  void Start();
  // A context of a host call: it carries the installed key.
  std::shared_ptr<Context> KeyedCtx() const;
  void Rotate();
  std::shared_ptr<const User> LoadOwn();
  std::uint32_t ChainGeneration();
  // Whether the database file opens under the key.
  bool DBOpensUnder(const DeviceKey& key);

 private:
  std::string uid_;
  std::string dir_;
  ProcessDevicePosts& process_;
  bool time_runs_ = false;

 public:
  TestUserContext user;
  KeyServerTestEnv env;
  std::shared_ptr<Context> main_ctx = Context::NewMainThreadContext(Context::JB_SERVICE);
  LocalDeviceSecretStorageCache cache;
  Phase2LocalDeviceKeyPoster poster{&user.gctx, cache, dir_, std::nullopt, process_};
  DeviceKeyProvider provider{nullptr};
};

}  // namespace jexobase::testing
