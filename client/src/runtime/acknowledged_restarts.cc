#include "runtime/acknowledged_restarts.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "runtime/db/database_file_removal.h"

namespace jexobase {

namespace {

std::uint64_t nextId() {
  static std::atomic<std::uint64_t> next{0};
  return ++next;
}

}  // namespace

AcknowledgedRestarts::AcknowledgedRestarts() : id_(nextId()) {}

AcknowledgedRestarts::Reclaimed::Reclaimed(AcknowledgedRestarts& held, Key key)
    : held_(held), key_(std::move(key)) {
  for (const auto& [id, keeper] : held_.keepers_) held_.reclaimLocked(*keeper, &key_);
}

AcknowledgedRestarts::Reclaimed::~Reclaimed() { held_.keepElsewhereLocked(key_); }

bool AcknowledgedRestarts::Acknowledge(const UserID& owner, ChainType type, std::string stored_tail,
                                       std::string root) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const Reclaimed reclaimed(*this, {owner, type});
  if (Acknowledgement* held = findLocked(acknowledged_, owner, type, stored_tail)) {
    held->named = std::move(root);
    return true;
  }
  Chain& held = acknowledged_[{owner, type}];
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
  held.push_back(
      {std::move(stored_tail), std::move(root), std::nullopt, 0, {}, std::nullopt, ++stamps_});
  keepWithinBoundsLocked();
  return true;
}

bool AcknowledgedRestarts::Acknowledges(const UserID& owner, ChainType type,
                                        const std::string& stored_tail) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const Reclaimed reclaimed(*this, {owner, type});
  return findLocked(acknowledged_, owner, type, stored_tail) != nullptr;
}

bool AcknowledgedRestarts::Takes(const UserID& owner, ChainType type,
                                 const std::string& stored_tail, const std::string& root,
                                 std::string* taken) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const Reclaimed reclaimed(*this, {owner, type});
  const Acknowledgement* held = findLocked(acknowledged_, owner, type, stored_tail);
  if (takesLocked(chainLocked(acknowledged_, owner, type), held, root)) return true;
  if (held != nullptr && held->root) *taken = *held->root;
  return false;
}

std::optional<AcknowledgedRestarts::Refused> AcknowledgedRestarts::TakeAll(
    const std::vector<Restart>& restarts) {
  // Each object's mutex, in one order (by address), so two commits taking
  // under the same acknowledgements never wait for each other in turn.
  std::vector<AcknowledgedRestarts*> under;
  for (const Restart& restart : restarts) under.push_back(restart.under);
  std::sort(under.begin(), under.end(), std::less<AcknowledgedRestarts*>());
  under.erase(std::unique(under.begin(), under.end()), under.end());
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(under.size());
  for (AcknowledgedRestarts* held : under) locks.emplace_back(held->mutex_);
  std::deque<Reclaimed> reclaimed;
  for (const Restart& restart : restarts) {
    reclaimed.emplace_back(*restart.under, Key{restart.owner, restart.type});
  }
  for (size_t i = 0; i < restarts.size(); ++i) {
    const Restart& restart = restarts[i];
    auto& acknowledged = restart.under->acknowledged_;
    const Acknowledgement* held =
        findLocked(acknowledged, restart.owner, restart.type, restart.stored_tail);
    Refused refused{i, {}};
    if (!takesLocked(chainLocked(acknowledged, restart.owner, restart.type), held, restart.root)) {
      if (held != nullptr) refused.taken = held->root.value_or("");
      return refused;
    }
    if (!oneRootLocked(restart, restarts, &refused.taken)) return refused;
  }
  for (const Restart& restart : restarts) {
    Acknowledgement* held =
        findLocked(restart.under->acknowledged_, restart.owner, restart.type, restart.stored_tail);
    if (held->root && *held->root != restart.root) {
      // Where the root it replaces was stored is that root's, not this one's.
      held->replaced.emplace(*held->root, std::exchange(held->store, {}));
    }
    held->root = restart.root;
    ++held->taking;
  }
  return std::nullopt;
}

bool AcknowledgedRestarts::oneRootLocked(const Restart& restart,
                                         const std::vector<Restart>& restarts, std::string* taken) {
  const Chain* chain = chainLocked(restart.under->acknowledged_, restart.owner, restart.type);
  if (chain == nullptr) return true;
  const auto restartedBy = [&](const std::string& held) {
    return std::any_of(restarts.begin(), restarts.end(), [&](const Restart& other) {
      return other.owner == restart.owner && other.type == restart.type &&
             other.root == restart.root && other.left == held;
    });
  };
  for (const Acknowledgement& a : *chain) {
    if (!a.root || *a.root == restart.root || restartedBy(*a.root) ||
        acknowledgedLocked(*chain, *a.root, restart.root)) {
      continue;
    }
    *taken = *a.root;
    return false;
  }
  return true;
}

void AcknowledgedRestarts::GiveBack(const Restart& restart, bool stored) {
  const std::lock_guard<std::mutex> lock(restart.under->mutex_);
  const Reclaimed reclaimed(*restart.under, {restart.owner, restart.type});
  restart.under->giveBackLocked(restart, stored);
}

void AcknowledgedRestarts::giveBackLocked(const Restart& restart, bool stored) {
  auto& acknowledged = acknowledged_;
  Acknowledgement* held =
      findLocked(acknowledged, restart.owner, restart.type, restart.stored_tail);
  // Dropped meanwhile: nothing of it is ours.
  if (held == nullptr || held->root != restart.root || held->taking == 0) return;
  --held->taking;
  held->store.stored = held->store.stored || stored;
  // The roots this store restarted again: the host's acknowledgements of
  // them as tails, which let it take their place, have done their work.
  std::vector<std::string> replaced;
  if (stored && held->replaced) replaced.push_back(std::move(held->replaced->first));
  if (stored) held->replaced.reset();
  if (held->taking == 0 && !held->store.stored) {
    if (held->replaced) {
      held->root = std::move(held->replaced->first);
      held->store = std::move(held->replaced->second);
      held->replaced.reset();
    } else {
      held->root.reset();
    }
  }
  if (stored && restart.stored_in == restart.under) {
    held->store.here = true;
  } else if (stored && restart.stored_in != nullptr) {
    const std::uint64_t in = restart.stored_in->id_;
    if (std::find(held->store.in.begin(), held->store.in.end(), in) == held->store.in.end()) {
      held->store.in.push_back(in);
    }
    keepers_.emplace(in, restart.stored_in->kept_);
  }
  settleLocked(*held);
  if (!stored) {
    keepWithinBoundsLocked();
    return;
  }
  // This device took one restart of the chain each time: a stored one from
  // another root was taken before this one, which restarted it again, and
  // every floor over it has moved on.
  const auto it = acknowledged.find({restart.owner, restart.type});
  Chain& chain = it->second;
  for (const Acknowledgement& other : chain) {
    if (other.store.stored && other.taking == 0 && other.root != restart.root) {
      replaced.push_back(*other.root);
    }
  }
  chain.erase(std::remove_if(chain.begin(), chain.end(),
                             [&restart, &replaced](const Acknowledgement& other) {
                               if (other.taking > 0) return false;
                               if (other.store.stored) return other.root != restart.root;
                               return !other.root && std::find(replaced.begin(), replaced.end(),
                                                               other.tail) != replaced.end();
                             }),
              chain.end());
  if (chain.empty()) acknowledged.erase(it);
  keepWithinBoundsLocked();
}

void AcknowledgedRestarts::ForgetStoredIn(const AcknowledgedRestarts* stored_in) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A context that stored nothing under these is named by none: its going
  // costs nothing, however many others keep.
  if (keepers_.count(stored_in->id_) == 0) return;
  forgetLocked(stored_in->id_);
}

void AcknowledgedRestarts::forgetLocked(std::uint64_t gone) {
  // Another context may keep one it stored too.
  for (const auto& [id, keeper] : keepers_) reclaimLocked(*keeper, nullptr);
  keepers_.erase(gone);
  // Whether `store` listed it.
  const auto forget = [gone](Store& store) {
    const auto it = std::find(store.in.begin(), store.in.end(), gone);
    if (it == store.in.end()) return false;
    store.in.erase(it);
    return true;
  };
  for (auto& [key, chain] : acknowledged_) {
    for (Acknowledgement& held : chain) {
      // The root a commit under way replaces comes back if that commit fails.
      if (held.replaced) forget(held.replaced->second);
      if (forget(held.store)) settleLocked(held);
    }
  }
  keepWithinBoundsLocked();
  keepAllElsewhereLocked();
}

void AcknowledgedRestarts::KeepStoredIn(const AcknowledgedRestarts* stored_in,
                                        const db::DatabaseFile& file) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto keeper = keepers_.find(stored_in->id_);
  if (keeper != keepers_.end()) {
    // Let go only once all it kept is back here.
    reclaimLocked(*keeper->second, nullptr);
    keepers_.erase(keeper);
  }
  const auto named = files_.find(file.name);
  if (named == files_.end() || named->second.made != file.made) {
    // Its file went, and a file of its name, if any, is another.
    forgetLocked(stored_in->id_);
  } else if (named->second.open == stored_in->kept_) {
    named->second.open.reset();
  } else {
    // What it stored is the file's, whichever context of it is named.
    renameLocked(stored_in->id_, named->second.id, named->second.open);
  }
  forgetFilesGoneLocked();
  keepAllElsewhereLocked();
}

void AcknowledgedRestarts::Reopened(const db::DatabaseFile& file, const AcknowledgedRestarts* by) {
  const std::lock_guard<std::mutex> lock(mutex_);
  forgetFilesGoneLocked();
  const db::FileMade made = file.made;
  const File opened{by->id_, by->kept_, made};
  const auto [named, added] = files_.try_emplace(file.name, opened);
  if (added) return;
  const File before = std::exchange(named->second, opened);
  // A file whose making this process does not know (made before it, or
  // its stamp let go) may be the very one before: what it stored stays
  // held, never given back on a guess.
  if (made == 0) named->second.made = before.made;
  if (made != 0 && before.made != made) {
    // A file made anew holds nothing the contexts of its name before
    // stored, even one of them still there (its file went under it).
    forgetLocked(before.id);
    return;
  }
  if (before.open == by->kept_) return;
  renameLocked(before.id, by->id_, by->kept_);
  keepAllElsewhereLocked();
}

void AcknowledgedRestarts::forgetFilesGoneLocked() {
  std::vector<std::uint64_t> forgotten;
  for (auto named = files_.begin(); named != files_.end();) {
    if (named->second.open || !db::NothingAt(named->first)) {
      ++named;
      continue;
    }
    forgotten.push_back(named->second.id);
    named = files_.erase(named);
  }
  for (const std::uint64_t id : forgotten) forgetLocked(id);
}

void AcknowledgedRestarts::ForgetFile(const db::DatabaseFile& file) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto named = files_.find(file.name);
  // A removal goes only once no connection holds the file: a context still
  // named open stores nothing more there.
  if (named == files_.end() || named->second.made != file.made) return;
  const std::uint64_t gone = named->second.id;
  files_.erase(named);
  forgetLocked(gone);
}

void AcknowledgedRestarts::renameLocked(std::uint64_t gone, std::uint64_t to,
                                        const std::shared_ptr<Kept>& kept) {
  for (const auto& [id, keeper] : keepers_) reclaimLocked(*keeper, nullptr);
  keepers_.erase(gone);
  bool renamed = false;
  const auto rename = [&](Store& store) {
    const auto it = std::find(store.in.begin(), store.in.end(), gone);
    if (it == store.in.end()) return;
    renamed = true;
    // Named by both (or `to` is `gone`, a context reopening its own file):
    // named once.
    if (gone == to || std::find(store.in.begin(), store.in.end(), to) == store.in.end()) {
      *it = to;
    } else {
      store.in.erase(it);
    }
  };
  for (auto& [key, chain] : acknowledged_) {
    for (Acknowledgement& held : chain) {
      if (held.replaced) rename(held.replaced->second);
      rename(held.store);
    }
  }
  if (renamed && kept) keepers_.emplace(to, kept);
}

void AcknowledgedRestarts::reclaimLocked(Kept& from, const Key* key) {
  // What comes back from a keeper, or goes to one, moves without failing
  // once there is room for it.
  static_assert(std::is_nothrow_move_constructible_v<Acknowledgement> &&
                std::is_nothrow_move_assignable_v<Acknowledgement>);
  const std::lock_guard<std::mutex> lock(from.mutex);
  const auto bringBack = [this](const Key& of, Chain& kept) {
    Chain& chain = acknowledged_[of];
    // Room first: a move that cannot fail then brings back all or none.
    chain.reserve(chain.size() + kept.size());
    std::move(kept.begin(), kept.end(), std::back_inserter(chain));
    std::sort(chain.begin(), chain.end(),
              [](const Acknowledgement& a, const Acknowledgement& b) { return a.made < b.made; });
  };
  // One user and chain costs one look-up, however many the context keeps.
  if (key != nullptr) {
    const auto kept = from.chains.find({id_, *key});
    if (kept == from.chains.end()) return;
    bringBack(*key, kept->second);
    from.chains.erase(kept);
    return;
  }
  for (auto kept = from.chains.begin(); kept != from.chains.end();) {
    if (kept->first.first != id_) {
      ++kept;
      continue;
    }
    bringBack(kept->first.second, kept->second);
    kept = from.chains.erase(kept);
  }
}

void AcknowledgedRestarts::keepElsewhereLocked(const Key& key) {
  const auto chain = acknowledged_.find(key);
  if (chain == acknowledged_.end()) return;
  Chain& held = chain->second;
  for (auto each = held.begin(); each != held.end();) {
    const Store& store = each->store;
    auto keeper = keepers_.end();
    if (each->taking == 0 && !each->replaced && store.stored && !store.here) {
      for (const std::uint64_t in : store.in) {
        keeper = keepers_.find(in);
        if (keeper != keepers_.end()) break;
      }
    }
    if (keeper == keepers_.end()) {
      ++each;
      continue;
    }
    // Kept here when the keeper has no room for it: it holds as well here,
    // and the next use of its user and chain tries again. So a guard's
    // going never fails.
    try {
      const std::lock_guard<std::mutex> lock(keeper->second->mutex);
      keeper->second->chains[{id_, key}].push_back(std::move(*each));
    } catch (const std::bad_alloc&) {
      ++each;
      continue;
    }
    each = held.erase(each);
  }
  if (held.empty()) acknowledged_.erase(chain);
}

void AcknowledgedRestarts::keepAllElsewhereLocked() {
  // Each user and chain may go as its last acknowledgement is kept
  // elsewhere: the next is found first.
  for (auto chain = acknowledged_.begin(); chain != acknowledged_.end();) {
    const auto next = std::next(chain);
    keepElsewhereLocked(chain->first);
    chain = next;
  }
}

void AcknowledgedRestarts::settleLocked(Acknowledgement& held) {
  if (held.taking > 0 || held.store.settled != 0 || !held.store.stored) return;
  if (held.store.here) {
    held.store.settled = ++stamps_;
  } else if (held.store.in.empty()) {
    held.root.reset();
    held.store.stored = false;
  }
}

void AcknowledgedRestarts::keepWithinBoundsLocked() {
  // Of each kind, its oldest (by `stamp`) and how many there are.
  struct Oldest {
    std::size_t count = 0;
    std::map<std::pair<UserID, ChainType>, Chain>::iterator chain;
    Chain::iterator held;
    std::uint64_t stamp = 0;
    void Add(decltype(chain) c, Chain::iterator h, std::uint64_t s) {
      if (count++ == 0 || s < stamp) std::tie(chain, held, stamp) = std::tie(c, h, s);
    }
  };
  for (;;) {
    Oldest settled;
    Oldest untaken;
    for (auto chain = acknowledged_.begin(); chain != acknowledged_.end(); ++chain) {
      for (auto held = chain->second.begin(); held != chain->second.end(); ++held) {
        if (held->taking > 0) continue;
        if (held->store.settled != 0) settled.Add(chain, held, held->store.settled);
        if (!held->root) untaken.Add(chain, held, held->made);
      }
    }
    const Oldest* dropped = settled.count > kSettledPerDevice   ? &settled
                            : untaken.count > kUntakenPerDevice ? &untaken
                                                                : nullptr;
    if (dropped == nullptr) return;
    dropped->chain->second.erase(dropped->held);
    if (dropped->chain->second.empty()) acknowledged_.erase(dropped->chain);
  }
}

std::size_t AcknowledgedRestarts::HeldBytesForTests() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::size_t bytes = 0;
  const auto count = [&bytes](const Key& key, const Chain& chain) {
    bytes += key.first.size();
    for (const Acknowledgement& held : chain) {
      bytes += held.tail.size() + held.named.size() + (held.root ? held.root->size() : 0) +
               (held.replaced ? held.replaced->first.size() : 0);
    }
  };
  for (const auto& [key, chain] : acknowledged_) count(key, chain);
  const std::lock_guard<std::mutex> kept(kept_->mutex);
  for (const auto& [of, chain] : kept_->chains) count(of.second, chain);
  return bytes;
}

}  // namespace jexobase
