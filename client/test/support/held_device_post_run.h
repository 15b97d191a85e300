#pragma once

#include <future>
#include <memory>
#include <string>

#include "devicekeys/unconfirmed_device_posts.h"
#include "runtime/manager.h"
#include "support/in_memory_secret_store.h"
#include "support/recording_jexo_app_service.h"

namespace jexobase::testing {

// Another host object's run of a device-key task, on a host thread of its
// own: its write of `record` to `store` is held inside the store from
// construction until Release, so that every other queue's device-key task
// that comes to run meanwhile is held back behind it.
class HeldDevicePostRun {
 public:
  HeldDevicePostRun(InMemorySecretStore& store, std::string record);
  // Releases it, if the test has not.
  ~HeldDevicePostRun();
  HeldDevicePostRun(const HeldDevicePostRun&) = delete;
  HeldDevicePostRun& operator=(const HeldDevicePostRun&) = delete;

  // Lets the write go on and waits for the run to end.
  void Release();

 private:
  std::promise<void> inside_;
  std::promise<void> release_;
  RecordingJexoAppService app_;
  // Shared, as a queue that sets a task aside is (Manager::SetAside).
  std::shared_ptr<Manager> queue_;
  UnconfirmedDevicePosts posts_;
  std::future<void> run_;
};

}  // namespace jexobase::testing
