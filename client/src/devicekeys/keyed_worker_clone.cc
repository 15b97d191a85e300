#include "devicekeys/keyed_worker_clone.h"

#include <cstdint>

#include "zududur/cpp/device_key.h"

namespace jexobase {

KeyedWorkerClone::KeyedWorkerClone(const std::shared_ptr<Context>& ctx, const DeviceKey& key)
    : parent_(ctx),
      clone_(ctx->CloneToWorker()),
      callback_name_("keyed worker clone " +
                     std::to_string(reinterpret_cast<std::uintptr_t>(this))),
      follower_(*ctx, *clone_) {
  clone_->SetDeviceKey(key);
  parent_->AddCancelCallback(callback_name_, [clone = clone_] { clone->Cancel(); });
  // A callback added after a cancellation would only run on the next one.
  if (parent_->IsCanceled()) clone_->Cancel();
}

KeyedWorkerClone::~KeyedWorkerClone() { parent_->RemoveCancelCallback(callback_name_); }

}  // namespace jexobase
