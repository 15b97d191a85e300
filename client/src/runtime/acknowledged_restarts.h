#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
// a user from a new root over a tail this device stored: per user and chain
// kind, the tails (link hash bytes) acknowledged, each with the root (link
// hash bytes) the host named, the only one first taken under it, and the
// root of the restart taken under it. Several tails are
// held side by side, for the contexts of this device may stand at different
// floors of one chain (a shadow verified it past the service), and one load
// may need two of them at once (its witness's floor and its own). Held in
// memory only: the stored floor is what survives a restart, and a load
// refused after one names the tail again for the host to acknowledge.
// An acknowledgement does nothing by itself: the tail check takes it only
// while a floor of that chain is still that tail, so once the floor moves
// on it is inert. Each is of one restart: every context that reads it takes
// only a chain from the root first taken under it, so this device never
// holds two restarts of one chain; a root no commit stored is given back
// once the commits that took it end. A key server serving another root over
// the tail (a chain an earlier restart left, or its own) is refused whatever
// the host acknowledged. The host may acknowledge that the chain a restart
// took was itself restarted by acknowledging its root as a tail, naming the
// new root: that restart is then taken in its place (the first one may have
// been a hostile key server's the host was shown first). An acknowledgement
// of a tail already held is that acknowledgement, named the root given last,
// and keeps its restart. Bounded per user and chain
// (kTailsPerChain): past it, the oldest one nothing was taken under is
// dropped first, then the oldest no commit under way holds, so tails
// acknowledged in any number never drop a root taken while another is free
// to go. Once a restart is stored, the acknowledgements of that chain whose
// stored restart it left behind go. One whose restart the database of the
// context these are of stored is settled: that floor has moved on, and
// every other context of this device is held to it, so it serves only a
// shadow still at that tail, which would otherwise be refused and offer the
// tail again; the most recently settled kSettledPerDevice, of any users,
// stay for them, the oldest going first. Of any users, too, at most
// kUntakenPerDevice under which no restart is taken stay (one of a user the
// service never loads again, or whose commit failed), the oldest going
// first: a refusal offers its tail again, as after a restart of the
// process. One whose restart only the databases of other contexts stored
// (shadows, whose floor witness the context these are of is) stays while
// one of those contexts is there, for it is what keeps the service's own
// loads, and every other context's still at that tail, to the root that
// database holds: the service's checks never read a shadow's database, and
// what one holds cannot tell a restart past the service's chain from one
// the service's chain restarted. Once the last of them went (ForgetStoredIn)
// no database of this device holds that root, and it is the host's
// acknowledgement again, taking nothing yet, bounded as those. A user and
// chain with none left is given back. Safe from any thread.
class AcknowledgedRestarts {
 public:
  static constexpr std::size_t kTailsPerChain = 8;
  static constexpr std::size_t kSettledPerDevice = 32;
  static constexpr std::size_t kUntakenPerDevice = 32;

  // That `owner`'s chain of kind `type` was restarted over `stored_tail`
  // from `root`. Whether the acknowledgement is held: not when each of
  // kTailsPerChain held for that user and chain is held by a commit under
  // way.
  bool Acknowledge(const UserID& owner, ChainType type, std::string stored_tail, std::string root);
  // Whether `owner`'s chain of kind `type` is acknowledged restarted over
  // `stored_tail`, and a restart from `root` may be taken under it: none
  // was taken yet and the host named that root, one from that root was, or
  // one from a root the host acknowledged restarted to `root` and no commit
  // under way holds. Else the root taken under it, in `taken` (none when the
  // host named another root).
  bool Takes(const UserID& owner, ChainType type, const std::string& stored_tail,
             const std::string& root, std::string* taken) const;
  // A restart from `root` of `owner`'s chain of kind `type` over
  // `stored_tail`, to take under the acknowledgements of `under`.
  struct Restart {
    AcknowledgedRestarts* under;
    UserID owner;
    ChainType type;
    std::string stored_tail;
    std::string root;
    // The root of the chain `stored_tail` lies on, which it restarts.
    std::string left;
    // The acknowledgements of the context whose database the commit stores
    // it in: `under` itself when that is the context `under` is of, whose
    // floor every other context is held to; else a context `under`'s is the
    // floor witness of (ForgetStoredIn).
    const AcknowledgedRestarts* stored_in = nullptr;
  };
  // Why TakeAll took none: the index of the first restart that may no
  // longer be taken, and the root taken that stands in its way.
  struct Refused {
    size_t index;
    std::string taken;
  };
  // Takes every restart of `restarts` for a commit under way while each may
  // still be taken (Takes), else none: the first take under an
  // acknowledgement fixes the root every later one must start from, until
  // each commit that took it gave it back (GiveBack) with none of them
  // stored. Across the acknowledgements of one user and chain, too, one
  // restart is taken: while any holds a root, another root is taken only
  // as a restart of the chain from that one (a restart whose floor lies on
  // it, which the commit's restarts of that chain name in `left`), so two
  // contexts at floors no acknowledgement shares never take two; a root
  // the host acknowledged as restarted (as a tail) to this one gives way.
  // Why the first restart that may no longer be taken (another take came
  // between) is refused, if one is. All of them are taken at once, so one
  // that fails takes none of the others.
  static std::optional<Refused> TakeAll(const std::vector<Restart>& restarts);
  // The commit that took `restart` (TakeAll) ended, having `stored` its
  // tail or not: a root no commit stored and none still holds is taken no
  // more (the root it replaced, if any, is taken again); one stored is the
  // chain's restart, and acknowledgements whose stored restart is another,
  // which it restarted again, go, as do those of the roots it replaced
  // acknowledged as tails that hold nothing, and this one once stored in
  // the database of the context these are of.
  static void GiveBack(const Restart& restart, bool stored);
  // The context of `stored_in` (one this one is the floor witness of) goes,
  // and its database with it: an acknowledgement whose restart only such
  // contexts' databases stored, and none of them is left, takes that root
  // no more and is the host's acknowledgement of it again.
  void ForgetStoredIn(const AcknowledgedRestarts* stored_in);
  // Whether `owner`'s chain of kind `type` is acknowledged restarted over
  // `stored_tail`, whatever was taken under it.
  bool Acknowledges(const UserID& owner, ChainType type, const std::string& stored_tail) const;
  // The bytes of tails and roots held, for the long runs' checks.
  std::size_t HeldBytesForTests() const;

 private:
  // Where the restart taken under an acknowledgement was stored: whether a
  // commit stored it, whether in the database of the context these are of,
  // the other contexts' whose databases did, and when it was settled, or 0.
  struct Store {
    bool stored = false;
    bool here = false;
    std::vector<const AcknowledgedRestarts*> in;
    std::uint64_t settled = 0;
  };
  struct Acknowledgement {
    std::string tail;
    // The root the host named.
    std::string named;
    // The root of the restart taken.
    std::optional<std::string> root;
    // The commits under way that took `root`, and where it was stored.
    std::size_t taking = 0;
    Store store;
    // The root `root` was taken in the place of, and where that one was
    // stored, until a commit stores `root`.
    std::optional<std::pair<std::string, Store>> replaced;
    // When it was made: of all here, in order, with `Store::settled`.
    std::uint64_t made = 0;
  };
  using Chain = std::vector<Acknowledgement>;
  // The acknowledgement over `stored_tail` in `acknowledged`, if it is
  // held. Callers hold mutex_.
  template <typename Map>
  static auto* findLocked(Map& acknowledged, const UserID& owner, ChainType type,
                          const std::string& stored_tail) {
    auto* const chain = chainLocked(acknowledged, owner, type);
    decltype(&chain->front()) held = nullptr;
    if (chain == nullptr) return held;
    for (auto& each : *chain) {
      if (each.tail == stored_tail) held = &each;
    }
    return held;
  }
  // The acknowledgements of `owner`'s chain of kind `type`, if any.
  template <typename Map>
  static auto* chainLocked(Map& acknowledged, const UserID& owner, ChainType type) {
    const auto found = acknowledged.find({owner, type});
    return found == acknowledged.end() ? nullptr : &found->second;
  }

  // Whether `restart` may be taken beside the roots the acknowledgements of
  // its user and chain hold: each is its root, one a restart of that chain
  // in `restarts` restarts, or one the host acknowledged restarted to its
  // root. Callers
  // hold `restart.under`'s mutex_; the root in the way, in `taken`.
  static bool oneRootLocked(const Restart& restart, const std::vector<Restart>& restarts,
                            std::string* taken);

  // Whether a restart from `root` may be taken under `held`, of `chain`:
  // none was taken under it yet and the host named `root`, one from that
  // root was, or one from a root the host acknowledged restarted to `root`
  // that no commit under way holds.
  static bool takesLocked(const Chain* chain, const Acknowledgement* held,
                          const std::string& root) {
    if (held == nullptr) return false;
    if (!held->root) return held->named == root;
    if (*held->root == root) return true;
    return held->taking == 0 && acknowledgedLocked(*chain, *held->root, root);
  }
  // Whether `chain` holds an acknowledgement of `tail` restarted to `root`.
  static bool acknowledgedLocked(const Chain& chain, const std::string& tail,
                                 const std::string& root) {
    return std::any_of(chain.begin(), chain.end(),
                       [&](const Acknowledgement& a) { return a.tail == tail && a.named == root; });
  }

  // Once no commit under way takes `held`: settled when the database of the
  // context these are of stored its restart; taking nothing, as before its
  // first take, when only other contexts' databases did and each of those
  // contexts went. Callers hold mutex_.
  void settleLocked(Acknowledgement& held);
  // Drops the oldest settled acknowledgements past kSettledPerDevice, and
  // the oldest of those nothing is taken under past kUntakenPerDevice.
  // Callers hold mutex_.
  void keepWithinBoundsLocked();

  mutable std::mutex mutex_;
  // Of each user and chain, oldest first.
  std::map<std::pair<UserID, ChainType>, Chain> acknowledged_;
  // The stamps of `settled` and `made`.
  std::uint64_t stamps_ = 0;
};

}  // namespace jexobase
