#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/recording_logger.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "support/call_log.h"
#include "support/deadline_recording_clock.h"
#include "support/in_memory_secret_store.h"
#include "support/recording_jexo_app_service.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

class RecordingInboxStorage;

// One user's context as a facade sets it up, for tests of the per-user
// components: a recording logger, a manager of the service host, the manual
// clock and a user id. The key-server client and the other services are the
// test's to install. A telemetry object still installed is stopped first
// when the context goes.
class TestUserContext {
 public:
  explicit TestUserContext(const std::string& uid = "user-1");
  // A later run on the same host: the secret store is `host_store` (kept by
  // the caller) instead of one of its own.
  TestUserContext(const std::string& uid, InMemorySecretStore& host_store);
  ~TestUserContext();

  TestUserContext(const TestUserContext&) = delete;
  TestUserContext& operator=(const TestUserContext&) = delete;

  // Installs and starts a telemetry object of this context.
  void InstallTelemetry();
  // Stops the installed telemetry, so that every event queued so far has
  // been posted (or has failed).
  void DrainTelemetry();
  // Installs a signature-chain inbox whose storage records its calls in
  // inbox_calls (see RecordingInboxStorage); the inbox owns the storage.
  RecordingInboxStorage* InstallRecordingInbox();
  // Opens the user's database as an encrypted SQLCipher file in `dir`, keyed
  // from `key`, the way the facade does; another context of the same user
  // id opening the same directory under the same key reads the same file.
  void OpenDatabaseFile(const std::string& dir, const DeviceKey& key);
  // Opens a fresh encrypted SQLCipher database in memory under a random key,
  // in place of any open one.
  void OpenDatabaseInMemory();

  CallLog inbox_calls;

  RecordingLogger logger;
  // Keeps the deadline of each timed wait, so that a row can move it only
  // once the wait it means to end has begun.
  DeadlineRecordingClock clock;
  RecordingJexoAppService app;

 private:
  InMemorySecretStore own_store_;

 public:
  InMemorySecretStore& store;
  // Shared, as a queue that sets a task aside is (Manager::SetAside).
  std::shared_ptr<Manager> shared_manager = std::make_shared<Manager>(&app, &store);
  Manager& manager = *shared_manager;
  std::shared_ptr<Context> ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  GlobalContext gctx;
};

}  // namespace jexobase::testing
