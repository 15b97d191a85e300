#include "runtime/acknowledged_restarts.h"

namespace jexobase {

void AcknowledgedRestarts::Acknowledge(const UserID& owner, ChainType type,
                                       std::string stored_tail) {
  const std::lock_guard<std::mutex> lock(mutex_);
  tails_[{owner, type}] = std::move(stored_tail);
}

std::optional<std::string> AcknowledgedRestarts::TailFor(const UserID& owner,
                                                         ChainType type) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = tails_.find({owner, type});
  if (found == tails_.end()) return std::nullopt;
  return found->second;
}

}  // namespace jexobase
