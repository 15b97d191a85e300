#include "runtime/acknowledged_restarts.h"

namespace jexobase {

void AcknowledgedRestarts::Acknowledge(const UserID& owner, ChainType type,
                                       std::string stored_tail) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Acknowledgement& held = acknowledged_[{owner, type}];
  if (held.tail == stored_tail) return;
  held = {std::move(stored_tail), std::nullopt};
}

bool AcknowledgedRestarts::Acknowledges(const UserID& owner, ChainType type,
                                        const std::string& stored_tail) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return findLocked(acknowledged_, owner, type, stored_tail) != nullptr;
}

bool AcknowledgedRestarts::Takes(const UserID& owner, ChainType type,
                                 const std::string& stored_tail, const std::string& root) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const Acknowledgement* held = findLocked(acknowledged_, owner, type, stored_tail);
  return held != nullptr && held->root.value_or(root) == root;
}

void AcknowledgedRestarts::Take(const UserID& owner, ChainType type, const std::string& stored_tail,
                                const std::string& root) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Acknowledgement* held = findLocked(acknowledged_, owner, type, stored_tail);
  if (held != nullptr && !held->root) held->root = root;
}

std::size_t AcknowledgedRestarts::HeldBytesForTests() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::size_t bytes = 0;
  for (const auto& [key, held] : acknowledged_) {
    bytes += key.first.size() + held.tail.size() + (held.root ? held.root->size() : 0);
  }
  return bytes;
}

}  // namespace jexobase
