#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/await_unless_canceled.h"
#include "core/context.h"
#include "core/outside_wait.h"

namespace jexobase::idp_internal {

// How long a failure of the host or the provider stands: a provider or DNS
// that failed once (a lookup out of retries, a time-out, a key set that
// verifies no token) is asked again after it, as a passing failure is no
// verdict.
inline constexpr std::chrono::nanoseconds kKeptFailureLifetime = std::chrono::minutes(1);

// A make-once cache for work behind the host's network: each key's value is
// made at most once while it is kept, and concurrent askers for one key share
// that making. Value is an ErrorOrResult, so a failure can be kept like a
// result, but only until the time its keeper names: a transport failure
// passes, and the key is made again once it is due. A key whose outcome is
// due, or was never kept, is given back: keys named by peers come and go,
// and only what is kept for good stays. The cache holds at most its bound of
// kept keys of each kind: kept for good, and kept for a while (a failure, or
// a result its keeper takes for no verdict). Past it, the kept key of that
// kind used least lately that no asker holds is given back, and made again
// when next asked: a peer naming a new key for each ask costs makings, never
// memory, and the passing outcomes it has kept push out only each other,
// never a result kept for good that others rely on. An outcome may name
// the author whose ask kept it (the user whose attestation named the key):
// an author past its share of a kind gives back its own kept key of that
// kind used least lately first, so that one author naming a new key that
// holds for each ask pushes out only its own, never what others asked.
//
// A making can last as long as the host takes to answer, so no lock is held
// across it: the cache lock guards only the map and each entry's state, a
// lookup of one key never waits for the making of another, and an asker that
// waits for an entry being made stops waiting when its own context is
// cancelled. That wait lasts no longer than the making, whose every
// exchange with the host has its deadline, and is told to the asker's wait
// watcher as a wait for the maker's thread (core/await_unless_canceled.h).
template <typename Key, typename Value>
class IdpCache {
 public:
  struct Lookup {
    Value value;
    // True when the value was not made by this call.
    bool from_cache;
  };
  using Create = std::function<Value()>;
  // Until when an outcome may be kept for later askers, in the times that
  // the lookup's `now` gives (kForever: for the life of the cache); none:
  // not kept at all.
  using Keep = std::function<std::optional<int64_t>(const Value&)>;
  using Now = std::function<int64_t()>;
  static constexpr int64_t kForever = std::numeric_limits<int64_t>::max();
  // Far more identity providers and domains than the participants of any
  // meeting name: the bound of each kind of kept outcome.
  static constexpr std::size_t kDefaultBound = 1024;
  // Far more than any user's own providers and domains: what one author's
  // asks keep of each kind. Only as many authors as the bound holds shares
  // can push out another's outcome.
  static constexpr std::size_t kDefaultShare = kDefaultBound / 64;

  explicit IdpCache(std::size_t bound = kDefaultBound, std::size_t share = kDefaultShare)
      : bound_(std::max<std::size_t>(bound, 1)),
        share_(std::clamp<std::size_t>(share, 1, bound_)) {}
  virtual ~IdpCache() = default;

  // The value of `key`, made with `create` when no kept value exists or the
  // kept one is due (its time at or before `now`). An outcome that `keep`
  // refuses is handed to this caller only; the next asker makes the value
  // again. An empty `keep` keeps every outcome for good; an empty `now`
  // finds nothing due. An outcome this call keeps counts against
  // `author`'s share (none: against the bound only). When `create` throws,
  // the exception propagates and nothing is kept. Throws
  // ContextCanceledException when `ctx` is cancelled while this call waits
  // for another caller's making of the same key.
  Lookup GetForKey(const std::shared_ptr<Context>& ctx, const Key& key, const Create& create,
                   const Keep& keep = {}, const Now& now = {},
                   const std::optional<std::string>& author = std::nullopt) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (now) giveBackDue(now());
    std::shared_ptr<Entry>& slot = entries_[key];
    if (!slot) slot = std::make_shared<Entry>();
    const std::shared_ptr<Entry> entry = slot;
    entry->used = ++uses_;
    if (entry->being_made) waitForMaking(ctx, *entry, lock);
    if (entry->value && entry->kept_until != kForever && now) {
      // A clock set back since the making would stretch the keeping by as
      // much: what was kept at a time still to come is due as well.
      const int64_t at = now();
      if (at >= entry->kept_until || at < entry->kept_at) entry->value.reset();
    }
    if (entry->value) return Lookup{*entry->value, true};

    entry->being_made = true;
    entry->maker = OutsideWaitWatch::Running();
    lock.unlock();
    const MakingEnd end{*this, key, entry};
    Value value = create();
    const std::optional<int64_t> until = keep ? keep(value) : std::optional<int64_t>(kForever);
    if (until) {
      const int64_t at = now ? now() : 0;
      std::lock_guard<std::mutex> kept(mutex_);
      entry->value = value;
      entry->kept_until = *until;
      entry->kept_at = at;
      entry->author = author;
      if (*until != kForever) next_due_ = std::min(next_due_, *until);
      giveBackPastTheBound(*until == kForever, author);
    }
    return Lookup{std::move(value), false};
  }

  // How many keys the cache holds.
  std::size_t Size() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    // Empty until an outcome is kept; until then the entry is made by the
    // next asker that finds it not being made.
    std::optional<Value> value;
    int64_t kept_until = kForever;
    // When it was kept, in the times of the lookup's `now`.
    int64_t kept_at = 0;
    // Whose ask kept it; none for an ask that names no author.
    std::optional<std::string> author;
    // When it was last asked for, in lookups of this cache.
    uint64_t used = 0;
    bool being_made = false;
    // The watch the making runs under (OutsideWaitWatch::Running).
    std::uint64_t maker = 0;
    std::condition_variable made;
  };

  // Ends a making however create leaves, so that its waiters never wait for
  // an outcome that will not come. A making that kept nothing, and that no
  // asker waits for, gives its key back.
  struct MakingEnd {
    IdpCache& cache;
    const Key& key;
    const std::shared_ptr<Entry>& entry;
    ~MakingEnd() {
      {
        std::lock_guard<std::mutex> lock(cache.mutex_);
        entry->being_made = false;
        const auto found = cache.entries_.find(key);
        if (!entry->value && isHeldOnlyBy(2, entry) && found != cache.entries_.end() &&
            found->second == entry) {
          cache.entries_.erase(found);
        }
      }
      entry->made.notify_all();
    }
  };

  // Whether no one but the map and `holders - 1` known holders refers to
  // `entry`. Every reference is taken under the lock, so a count read under
  // it is never below the true one: at worst a key is given back later.
  static bool isHeldOnlyBy(long holders, const std::shared_ptr<Entry>& entry) {
    return entry.use_count() <= holders;
  }

  // Gives back every key whose kept outcome is due at `at` and that no
  // asker refers to. Callers hold the lock.
  void giveBackDue(int64_t at) {
    if (at < next_due_) return;
    next_due_ = kForever;
    std::erase_if(entries_, [&](const auto& kept) {
      const Entry& entry = *kept.second;
      if (!entry.value || entry.kept_until == kForever) return false;
      if (at >= entry.kept_until && isHeldOnlyBy(1, kept.second)) return true;
      next_due_ = std::min(next_due_, entry.kept_until);
      return false;
    });
  }

  // Whether `entry` holds an outcome of the kind: kept for good, or for a
  // while.
  static bool isKept(const Entry& entry, bool for_good) {
    return entry.value && (entry.kept_until == kForever) == for_good;
  }

  // Gives back the kept keys of the kind (kept for good, or for a while)
  // used least lately that no asker refers to: `author`'s own while it
  // keeps more than its share of that kind, then anyone's while more than
  // the bound of that kind are kept. Callers hold the lock.
  void giveBackPastTheBound(bool for_good, const std::optional<std::string>& author) {
    if (author) {
      giveBackPast(share_, [for_good, &author](const Entry& entry) {
        return isKept(entry, for_good) && entry.author == author;
      });
    }
    giveBackPast(bound_, [for_good](const Entry& entry) { return isKept(entry, for_good); });
  }

  // Gives back the keys that `counts` used least lately that no asker
  // refers to, while it counts more than `limit`. Callers hold the lock.
  template <typename Counts>
  void giveBackPast(std::size_t limit, const Counts& counts) {
    std::size_t kept = 0;
    for (const auto& held : entries_) kept += counts(*held.second) ? 1 : 0;
    while (kept > limit) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!counts(*it->second) || !isHeldOnlyBy(1, it->second)) continue;
        if (oldest == entries_.end() || it->second->used < oldest->second->used) oldest = it;
      }
      if (oldest == entries_.end()) return;
      entries_.erase(oldest);
      --kept;
    }
  }

  void waitForMaking(const std::shared_ptr<Context>& ctx, Entry& entry,
                     std::unique_lock<std::mutex>& lock) {
    AwaitUnlessCanceled(
        *ctx, entry.made, lock, [&] { return !entry.being_made; }, [&] { return entry.maker; });
    if (entry.being_made) ctx->ThrowOnCanceled();
  }

  const std::size_t bound_;
  const std::size_t share_;
  std::mutex mutex_;
  std::unordered_map<Key, std::shared_ptr<Entry>> entries_;
  // Lookups so far: the time of each entry's last use.
  uint64_t uses_ = 0;
  // The earliest time a kept outcome may be due: none is before it.
  int64_t next_due_ = kForever;
};

}  // namespace jexobase::idp_internal
