#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/user_id.h"
#include "core/chain_type.h"
#include "runtime/db/database_file_removal.h"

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
// the service's chain restarted. It is kept in the memory of one of those
// contexts, whose database holds that user's chain anyway, and given up
// with it: what is held here does not grow with the users a shadow that
// stays for days stored restarts of, and each use of a user and chain
// brings theirs back first. Once the last of them went (ForgetStoredIn)
// no database of this device holds that root, and it is the host's
// acknowledgement again, taking nothing yet, bounded as those. A user and
// chain with none left is given back. Safe from any thread.
class AcknowledgedRestarts {
 public:
  static constexpr std::size_t kTailsPerChain = 8;
  static constexpr std::size_t kSettledPerDevice = 32;
  static constexpr std::size_t kUntakenPerDevice = 32;

  AcknowledgedRestarts();
  AcknowledgedRestarts(const AcknowledgedRestarts&) = delete;
  AcknowledgedRestarts& operator=(const AcknowledgedRestarts&) = delete;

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
             const std::string& root, std::string* taken);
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
    // floor witness of (ForgetStoredIn), there while its commit runs.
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
  // and its database with it: what it kept of these comes back, and an
  // acknowledgement whose restart only such contexts' databases stored,
  // and none of them is left, takes that root no more and is the host's
  // acknowledgement of it again.
  void ForgetStoredIn(const AcknowledgedRestarts* stored_in);
  // The context of `stored_in` goes, and its database, the file `file` (as
  // its connection fixed it at its open: Conn::File) a later context
  // reopens, stays: what it kept of these comes back, still held as stored
  // there, until a context reopens that file (Reopened) or it is removed
  // (ForgetFile). One already reopened by another context
  // takes it at once.
  //
  // What a file stored is held only while that file is there, however it
  // went: the removal tells (ForgetFile), now or as its last connection
  // closes, but a file may also go behind this device's back (the host,
  // another process) or while a context of it still goes. So each time a
  // file is kept or opened here, every file no context has open is looked
  // at, and one not there is forgotten as by ForgetFile. What a context
  // stored is credited to the file as it opened it (`file.made`, the making
  // of the file it opened): a file of that name made since holds none of
  // it, and none of what contexts of the earlier one stored. A file that
  // cannot be looked at is taken as there: its root stays held, never a
  // second one.
  void KeepStoredIn(const AcknowledgedRestarts* stored_in, const db::DatabaseFile& file);
  // The context of `by`, one this one is the floor witness of, opened the
  // file `file` (Conn::File): what earlier contexts of that making stored
  // under these is its to answer for again, as if it had stored it, and
  // kept there; what contexts of another making of that name stored is
  // in no file there, and is forgotten.
  void Reopened(const db::DatabaseFile& file, const AcknowledgedRestarts* by);
  // The file `file` was removed (as its removal named it): what contexts
  // of it stored under these is held in it no more, as by ForgetStoredIn. A
  // removal of another making of that name changes nothing.
  void ForgetFile(const db::DatabaseFile& file);
  // Whether `owner`'s chain of kind `type` is acknowledged restarted over
  // `stored_tail`, whatever was taken under it.
  bool Acknowledges(const UserID& owner, ChainType type, const std::string& stored_tail);
  // The bytes of tails and roots held, those kept here for a floor witness
  // included, for the long runs' checks.
  std::size_t HeldBytesForTests() const;

 private:
  // Where the restart taken under an acknowledgement was stored: whether a
  // commit stored it, whether in the database of the context these are of,
  // the other contexts' whose databases did (by `id_`), and when it was
  // settled, or 0.
  struct Store {
    bool stored = false;
    bool here = false;
    std::vector<std::uint64_t> in;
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
  using Key = std::pair<UserID, ChainType>;
  // What a context keeps of its floor witnesses' acknowledgements: those
  // whose restart only databases of other contexts stored, its own among
  // them, by the witness's `id_` and the user and chain. Its mutex is taken
  // last, under the witness's own.
  struct Kept {
    std::mutex mutex;
    std::map<std::pair<std::uint64_t, Key>, Chain> chains;
  };
  // The acknowledgements of `key` the contexts that keep some of these hold
  // are brought back here while it lives, and what no commit takes is kept
  // there again after. Callers hold the mutex_ of the one it reclaims for.
  class Reclaimed {
   public:
    Reclaimed(AcknowledgedRestarts& held, Key key);
    ~Reclaimed();
    Reclaimed(const Reclaimed&) = delete;
    Reclaimed& operator=(const Reclaimed&) = delete;

   private:
    AcknowledgedRestarts& held_;
    const Key key_;
  };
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
  // The body of GiveBack. Callers hold mutex_, `restart`'s user and chain
  // reclaimed.
  void giveBackLocked(const Restart& restart, bool stored);

  // Brings back what `from` keeps of these, of `key` only if one is given,
  // in the order they were made among those here. Callers hold mutex_.
  void reclaimLocked(Kept& from, const Key* key);
  // Leaves each acknowledgement of `key` whose restart only contexts still
  // there stored, no commit taking it, with the first of those to keep.
  // Callers hold mutex_.
  void keepElsewhereLocked(const Key& key);
  // As keepElsewhereLocked, of every user and chain, once everything was
  // reclaimed. Callers hold mutex_.
  void keepAllElsewhereLocked();
  // Every store naming the context `gone` names `to` in its place, kept
  // in `kept` (none: `to` has the file no more, and the stores stay here).
  // Callers hold mutex_.
  void renameLocked(std::uint64_t gone, std::uint64_t to, const std::shared_ptr<Kept>& kept);
  // The database of the context `gone` stores none of these any more:
  // settled, or the host's again, once no other database stores it.
  // Callers hold mutex_.
  void forgetLocked(std::uint64_t gone);
  // Forgets each file of `files_` no context has open that is not there.
  // Callers hold mutex_.
  void forgetFilesGoneLocked();

  // Never the same for two objects, as their addresses may be: names them
  // in `Store::in`.
  const std::uint64_t id_;
  mutable std::mutex mutex_;
  // Of each user and chain, oldest first.
  std::map<Key, Chain> acknowledged_;
  // The stamps of `settled` and `made`.
  std::uint64_t stamps_ = 0;
  // What the contexts still there whose databases stored restarts taken
  // under these keep of them, by their `id_`.
  std::map<std::uint64_t, std::shared_ptr<Kept>> keepers_;
  // What this context keeps of its floor witnesses'.
  const std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
  // Of each file a context opened under these (Reopened), until it is
  // removed: the `id_` stores in it are named by (of the context that has
  // it open, or of the last that did), what that context keeps, while it
  // is open, and the making of the file those contexts opened.
  struct File {
    std::uint64_t id = 0;
    std::shared_ptr<Kept> open;
    db::FileMade made = 0;
  };
  std::map<std::string, File> files_;
};

}  // namespace jexobase
