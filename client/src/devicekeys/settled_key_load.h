#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "core/context.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/keyed_worker_clone.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {

// Runs `load` (a read: it may run more than once) on a worker clone of
// `ctx` keyed with the provider's key once no rotation of it is under way.
// A rotation that begins while the load runs may post its link before the
// load reads the chain: the load then sees a generation sealed to a key it
// does not carry, and misses that generation's secrets, or fails for them.
// So when the provider's settled key is another once the load has ended,
// either way, the load runs again with that key, until a run ends with the
// key it began with; that run's outcome stands. Each further run follows a
// rotation that installed a new key, and the caller's deadline ends the
// waits between them.
template <typename Load>
auto LoadWithSettledKey(const std::shared_ptr<Context>& ctx, const DeviceKeyProvider& provider,
                        const Load& load) -> decltype(load(ctx)) {
  DeviceKey key = provider.GetSettledDeviceKey(*ctx);
  for (;;) {
    std::optional<decltype(load(ctx))> loaded;
    std::exception_ptr failed;
    try {
      const KeyedWorkerClone keyed(ctx, key);
      loaded.emplace(load(keyed.get()));
    } catch (...) {
      failed = std::current_exception();
    }
    DeviceKey installed = provider.GetSettledDeviceKey(*ctx);
    if (installed.PublicSigningKey() == key.PublicSigningKey()) {
      if (failed) std::rethrow_exception(failed);
      return std::move(*loaded);
    }
    key = std::move(installed);
  }
}

}  // namespace jexobase
