#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/user_id.h"
#include "core/chain_type.h"

namespace jexobase {

// The host's acknowledgements that the key server restarted a side chain of
// a user from a new root over the tail this device stored: per user and
// chain kind, the tail (link hash bytes) the acknowledgement was made for,
// and the root (link hash bytes) of the restart first taken under it.
// Held in memory only: the stored floor is what survives a restart, and a
// load refused after one names the tail again for the host to acknowledge.
// An acknowledgement does nothing by itself: the tail check takes it only
// while a floor of that chain is still that tail, so once the floor moves
// on it is inert. It is of one restart: every context that reads it takes
// only a chain from the root first taken under it, so this device never
// holds two restarts of one chain; a root no commit stored is given back
// once the commits that took it end. An acknowledgement of another tail
// replaces it; one of the same tail is the same acknowledgement and keeps
// its restart. Safe from any thread.
class AcknowledgedRestarts {
 public:
  void Acknowledge(const UserID& owner, ChainType type, std::string stored_tail);
  // Whether `owner`'s chain of kind `type` is acknowledged restarted over
  // `stored_tail`, and a restart from `root` may be taken under it: none
  // was taken yet, or one from that root.
  bool Takes(const UserID& owner, ChainType type, const std::string& stored_tail,
             const std::string& root) const;
  // A restart from `root` of `owner`'s chain of kind `type` over
  // `stored_tail`, to take under the acknowledgements of `under`.
  struct Restart {
    AcknowledgedRestarts* under;
    UserID owner;
    ChainType type;
    std::string stored_tail;
    std::string root;
  };
  // Takes every restart of `restarts` for a commit under way while each may
  // still be taken (Takes), else none: the first take under an
  // acknowledgement fixes the root every later one must start from, until
  // each commit that took it gave it back (GiveBack) with none of them
  // stored. The index of the first restart that may no longer be taken
  // (another take came between), if any. All of them are taken at once, so
  // one that fails takes none of the others.
  static std::optional<size_t> TakeAll(const std::vector<Restart>& restarts);
  // The commit that took `restart` (TakeAll) ended, having `stored` its
  // tail or not: a root no commit stored and none still holds is taken no
  // more.
  static void GiveBack(const Restart& restart, bool stored);
  // Whether `owner`'s chain of kind `type` is acknowledged restarted over
  // `stored_tail`, whatever was taken under it.
  bool Acknowledges(const UserID& owner, ChainType type, const std::string& stored_tail) const;
  // The bytes of tails and roots held, for the long runs' checks.
  std::size_t HeldBytesForTests() const;

 private:
  struct Acknowledgement {
    std::string tail;
    std::optional<std::string> root;
    // The commits under way that took `root`, and whether one stored it.
    std::size_t taking = 0;
    bool stored = false;
  };
  // The acknowledgement over `stored_tail` in `acknowledged`, if that is
  // the one held. Callers hold mutex_.
  template <typename Map>
  static auto* findLocked(Map& acknowledged, const UserID& owner, ChainType type,
                          const std::string& stored_tail) {
    const auto found = acknowledged.find({owner, type});
    return found == acknowledged.end() || found->second.tail != stored_tail ? nullptr
                                                                            : &found->second;
  }

  // Whether a restart from `root` may be taken under `held`: none was taken
  // under it yet, or one from that root.
  static bool takesLocked(const Acknowledgement* held, const std::string& root) {
    return held != nullptr && held->root.value_or(root) == root;
  }

  mutable std::mutex mutex_;
  std::map<std::pair<UserID, ChainType>, Acknowledgement> acknowledged_;
};

}  // namespace jexobase
