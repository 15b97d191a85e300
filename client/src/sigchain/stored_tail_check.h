#pragma once

#include <memory>

namespace jexobase {

class Context;
class SigchainStorage;

namespace sigchain_utils {
class IChainState;
}

// Holds a chain just verified to the tail stored for it by an earlier
// verification on this device, then stores its own tail. A chain that no
// longer contains the stored tail (the server rolled it back or forked it)
// throws ClientException 1/120 and leaves the stored tail in place, so every
// later load of that chain fails the same way. A chain without identifier is
// neither checked nor stored.
//
// Users of one account load in parallel and verify the same account chain:
// the read, the check and the write run under one process-wide lock, so an
// older answer never overwrites a newer tail.
void check_and_store_tail(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                          const sigchain_utils::IChainState& state);

}  // namespace jexobase
