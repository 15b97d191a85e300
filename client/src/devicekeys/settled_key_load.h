#pragma once

#include <memory>

#include "core/context.h"
#include "core/settled_key_read.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/keyed_worker_clone.h"

namespace jexobase {

// Runs `load` (a read: it may run more than once) on a worker clone of
// `ctx` keyed with the provider's key once no rotation of it is under way,
// and again with the key a rotation installed when one overtook it
// (ReadWithSettledKey). The caller's deadline ends the waits between runs.
template <typename Load>
auto LoadWithSettledKey(const std::shared_ptr<Context>& ctx, const DeviceKeyProvider& provider,
                        const Load& load) -> decltype(load(ctx)) {
  return ReadWithSettledKey(
      *ctx, [&](const Context::ReadKeySource::Settled*) { return provider.SettleRead(*ctx); },
      [&](const Context::ReadKeySource::Settled& settled) {
        const KeyedWorkerClone keyed(ctx, *settled.key);
        return load(keyed.get());
      });
}

}  // namespace jexobase
