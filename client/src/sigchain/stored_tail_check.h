#pragma once

#include <memory>
#include <string>

#include "api/user_id.h"
#include "core/chain_type.h"
#include "raradiver/v1/types.pb.h"

namespace jexobase {

class Context;
class SigchainStorage;

namespace sigchain_utils {
class IChainState;
}

// What this device knows of the tail it stored for a chain: a tail, none,
// or unknown (the record cannot be read, or holds what does not parse). A
// stored tail is the floor of every later answer for that chain; unknown
// stands for a tail that may be there, so it refuses as a tail would.
struct StoredTail {
  enum class Kind { kNone, kTail, kUnknown };
  Kind kind = Kind::kNone;
  raradiver::v1::LinkHash hash;
  // Why it is unknown.
  std::string reason;
};

// Never throws for a record that cannot be read: that answers unknown.
StoredTail look_up_stored_tail(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                               ChainType type, const std::string& iden);

// Holds a chain just verified to the tail stored for it by an earlier
// verification on this device, then stores its own tail. A chain that no
// longer contains the stored tail (the server rolled it back or forked it),
// and a chain whose stored tail is unknown, throws ClientException 1/120
// and leaves the stored tail in place, so every later load of that chain
// fails the same way. A chain without identifier is neither checked nor
// stored.
//
// Users of one account load in parallel and verify the same account chain:
// the read, the check and the write run under one process-wide lock, so an
// older answer never overwrites a newer tail.
void check_and_store_tail(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                          const sigchain_utils::IChainState& state);

// The check of check_and_store_tail alone, storing nothing: a chain below
// its stored tail is refused as a rollback before any other verdict on it.
void check_stored_tail(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                       const sigchain_utils::IChainState& state);

// The verdict "the key server has no chain for this user" (an empty chain
// from the root, or its error for an unknown user) over the user's stored
// tail: with a tail stored, or one unknown, it is the rollback refusal of
// check_and_store_tail, thrown here; with none it returns and the caller
// gives its own verdict.
void refuse_no_chain_over_stored_tail(const std::shared_ptr<Context>& ctx,
                                      const SigchainStorage& storage, const UserID& uid);

}  // namespace jexobase
