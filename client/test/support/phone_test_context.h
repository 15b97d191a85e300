#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/recording_logger.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "support/in_memory_secret_store.h"
#include "support/manual_clock.h"
#include "support/recording_jexo_phone_app.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

// One signed-in user of the phone object, for tests of the phone call and
// its key-pack poster: a recording logger, the manual clock, a Manager that
// serves a recording phone host app, the user id and hardware id, and a
// device key of its own. The server-key store and the key-server client are
// the test's to install.
class PhoneTestContext {
 public:
  explicit PhoneTestContext(const std::string& uid = "caller-user",
                            const std::string& hwid = "caller-hw");
  PhoneTestContext(const PhoneTestContext&) = delete;
  PhoneTestContext& operator=(const PhoneTestContext&) = delete;

  // A main-thread context of the phone application carrying the device key:
  // tasks emplaced on it run at once, inside the call that makes them.
  std::shared_ptr<Context> MainCtx() const;
  // A worker context carrying the device key: its tasks wait for Heartbeat.
  std::shared_ptr<Context> WorkerCtx() const;
  // Runs the Manager's queue as the host's Heartbeat does.
  void Heartbeat();

  RecordingLogger logger;
  ManualClock clock;
  RecordingJexoPhoneApp app;
  InMemorySecretStore store;
  // Shared, as a queue that sets a task aside is (Manager::SetAside).
  std::shared_ptr<Manager> shared_manager = std::make_shared<Manager>(&app, &store);
  Manager& manager = *shared_manager;
  const DeviceKey device_key = DeviceKey::KeyGen();
  GlobalContext gctx;
};

}  // namespace jexobase::testing
