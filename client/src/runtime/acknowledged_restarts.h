#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "api/user_id.h"
#include "core/chain_type.h"

namespace jexobase {

// The host's acknowledgements that the key server restarted a side chain of
// a user from a new root over the tail this device stored: per user and
// chain kind, the tail (link hash bytes) the acknowledgement was made for.
// Held in memory only: the stored floor is what survives a restart, and a
// load refused after one names the tail again for the host to acknowledge.
// An acknowledgement does nothing by itself: the tail check takes it only
// while a floor of that chain is still that tail, so once the floor moves
// on it is inert. A later acknowledgement of the same chain replaces it.
// Safe from any thread.
class AcknowledgedRestarts {
 public:
  void Acknowledge(const UserID& owner, ChainType type, std::string stored_tail);
  // The tail acknowledged for `owner`'s chain of kind `type`, if any.
  std::optional<std::string> TailFor(const UserID& owner, ChainType type) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<UserID, ChainType>, std::string> tails_;
};

}  // namespace jexobase
