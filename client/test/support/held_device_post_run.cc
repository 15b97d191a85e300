#include "support/held_device_post_run.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/context.h"
#include "runtime/secret_store_tasks.h"

namespace jexobase::testing {

HeldDevicePostRun::HeldDevicePostRun(InMemorySecretStore& store, std::string record)
    : queue_(std::make_shared<Manager>(&app_, &store)) {
  const std::shared_future<void> released = release_.get_future().share();
  store.DuringSetOf(record, [this, released] {
    inside_.set_value();
    released.wait();
  });
  posts_.Queue(Context::NewWorkerThreadContext(Context::JB_SERVICE), *queue_, record,
               std::make_unique<SecretStoreSetTask>(record, std::vector<uint8_t>{1}), nullptr);
  run_ = std::async(std::launch::async, [this] {
    queue_->ExecuteQueue(Context::NewMainThreadContext(Context::JB_SERVICE), false);
  });
  inside_.get_future().wait();
}

HeldDevicePostRun::~HeldDevicePostRun() { Release(); }

void HeldDevicePostRun::Release() {
  if (!run_.valid()) return;
  release_.set_value();
  run_.get();
}

}  // namespace jexobase::testing
