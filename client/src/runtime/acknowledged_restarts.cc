#include "runtime/acknowledged_restarts.h"

#include <algorithm>
#include <functional>

namespace jexobase {

bool AcknowledgedRestarts::Acknowledge(const UserID& owner, ChainType type,
                                       std::string stored_tail) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (findLocked(acknowledged_, owner, type, stored_tail) != nullptr) return true;
  std::vector<Acknowledgement>& held = acknowledged_[{owner, type}];
  if (held.size() >= kTailsPerChain) {
    const auto first = [&held](const auto& is) {
      return std::find_if(held.begin(), held.end(), is);
    };
    auto dropped = first([](const Acknowledgement& a) { return !a.root && a.taking == 0; });
    if (dropped == held.end())
      dropped = first([](const Acknowledgement& a) { return a.taking == 0; });
    if (dropped == held.end()) return false;
    held.erase(dropped);
  }
  held.push_back({std::move(stored_tail), std::nullopt});
  return true;
}

bool AcknowledgedRestarts::Acknowledges(const UserID& owner, ChainType type,
                                        const std::string& stored_tail) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return findLocked(acknowledged_, owner, type, stored_tail) != nullptr;
}

bool AcknowledgedRestarts::Takes(const UserID& owner, ChainType type,
                                 const std::string& stored_tail, const std::string& root) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return takesLocked(findLocked(acknowledged_, owner, type, stored_tail), root);
}

std::optional<size_t> AcknowledgedRestarts::TakeAll(const std::vector<Restart>& restarts) {
  // Each object's mutex, in one order (by address), so two commits taking
  // under the same acknowledgements never wait for each other in turn.
  std::vector<AcknowledgedRestarts*> under;
  for (const Restart& restart : restarts) under.push_back(restart.under);
  std::sort(under.begin(), under.end(), std::less<AcknowledgedRestarts*>());
  under.erase(std::unique(under.begin(), under.end()), under.end());
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(under.size());
  for (AcknowledgedRestarts* held : under) locks.emplace_back(held->mutex_);
  for (size_t i = 0; i < restarts.size(); ++i) {
    const Restart& restart = restarts[i];
    if (!takesLocked(findLocked(restart.under->acknowledged_, restart.owner, restart.type,
                                restart.stored_tail),
                     restart.root) ||
        !oneRootLocked(restart, restarts)) {
      return i;
    }
  }
  for (const Restart& restart : restarts) {
    Acknowledgement* held =
        findLocked(restart.under->acknowledged_, restart.owner, restart.type, restart.stored_tail);
    held->root = restart.root;
    ++held->taking;
  }
  return std::nullopt;
}

bool AcknowledgedRestarts::oneRootLocked(const Restart& restart,
                                         const std::vector<Restart>& restarts) {
  const auto chain = restart.under->acknowledged_.find({restart.owner, restart.type});
  if (chain == restart.under->acknowledged_.end()) return true;
  const auto restartedBy = [&](const std::string& held) {
    return std::any_of(restarts.begin(), restarts.end(), [&](const Restart& other) {
      return other.owner == restart.owner && other.type == restart.type &&
             other.root == restart.root && other.left == held;
    });
  };
  return std::all_of(chain->second.begin(), chain->second.end(), [&](const Acknowledgement& a) {
    return !a.root || *a.root == restart.root || restartedBy(*a.root);
  });
}

void AcknowledgedRestarts::GiveBack(const Restart& restart, bool stored) {
  const std::lock_guard<std::mutex> lock(restart.under->mutex_);
  Acknowledgement* held =
      findLocked(restart.under->acknowledged_, restart.owner, restart.type, restart.stored_tail);
  // Dropped meanwhile: nothing of it is ours.
  if (held == nullptr || held->root != restart.root || held->taking == 0) return;
  --held->taking;
  held->stored = held->stored || stored;
  if (held->taking == 0 && !held->stored) held->root.reset();
  if (!stored) return;
  // This device took one restart of the chain each time: a stored one from
  // another root was taken before this one, which restarted it again, and
  // every floor over it has moved on.
  std::vector<Acknowledgement>& chain = restart.under->acknowledged_[{restart.owner, restart.type}];
  chain.erase(std::remove_if(chain.begin(), chain.end(),
                             [&restart](const Acknowledgement& other) {
                               return other.stored && other.taking == 0 &&
                                      other.root != restart.root;
                             }),
              chain.end());
}

std::size_t AcknowledgedRestarts::HeldBytesForTests() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::size_t bytes = 0;
  for (const auto& [key, chain] : acknowledged_) {
    bytes += key.first.size();
    for (const Acknowledgement& held : chain) {
      bytes += held.tail.size() + (held.root ? held.root->size() : 0);
    }
  }
  return bytes;
}

}  // namespace jexobase
