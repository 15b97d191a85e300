#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/request_context_check.h"

namespace jexobase {

class DeviceKey;

// A worker clone of a context that carries a device key the context may
// lack, and is cancelled with the context while the object lives: a call
// made on it as another device still ends when its caller gives up.
class KeyedWorkerClone {
 public:
  KeyedWorkerClone(const std::shared_ptr<Context>& ctx, const DeviceKey& key);
  ~KeyedWorkerClone();
  KeyedWorkerClone(const KeyedWorkerClone&) = delete;
  KeyedWorkerClone& operator=(const KeyedWorkerClone&) = delete;

  const std::shared_ptr<Context>& get() const { return clone_; }

 private:
  std::shared_ptr<Context> parent_;
  std::shared_ptr<Context> clone_;
  std::string callback_name_;
  // The clone's waits are the request's own.
  RequestContextFollower follower_;
};

}  // namespace jexobase
