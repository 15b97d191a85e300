/*
 * Does the arithmetic on key generations and keeps a meeting's seeds in a two-level map, from full
 * rekey to steps. Upsert fills the map, get extends a full rekey forward from its newest stored
 * step, and withdrawLocked and boundLocked take seeds out. unshared_ and floor_ follow the same
 * changes, so one mutex guards them together with the map. Between calls no full rekey is left
 * without steps, and the lookups rely on that. Storing or deriving seeds wakes the threads in
 * WaitForGeneration.
 */
#include "meeting/ratchet.h"

#include <iterator>
#include <utility>

#include "core/clock.h"
#include "core/hex.h"
#include "core/internal_error.h"
#include "core/secret_key_seed_not_found_exception.h"
#include "core/trace_logger.h"
#include "runtime/global_context.h"
#include "zududur/cpp/key_derivation.h"

namespace jexobase {
namespace {

constexpr uint32_t kStepBits = 0xff;
constexpr auto kExtCodeUnratchetable = static_cast<InternalErrorExtendedCode>(101);

}  // namespace

bool isFirstGeneration(const uint32_t& g) { return g == first_generation; }

uint32_t getNextFullGeneration(const uint32_t& g) {
  const uint32_t base = getBaseFullGeneration(g);
  // One more would wrap to 0, which stands for no generation at all.
  if (base == getBaseFullGeneration(UINT32_MAX)) {
    // Thrown for 0xffffff00 and above.
    throw InternalError(1, "no full generation left after " + hexEncodeIntWithPrefix(g),
                        kExtCodeUnratchetable);
  }
  return base + full_gen_delta;
}

uint32_t getNextRatchetGeneration(const uint32_t& g) {
  // 0x1fe steps to 0x1ff, but adding 1 to 0x1ff would carry into the full-rekey bits and give
  // 0x200, a generation of another full rekey.
  if (!isRatchetable(g)) {
    throw InternalError(1, "unratchetable: " + hexEncodeIntWithPrefix(g), kExtCodeUnratchetable);
  }
  return g + 1;
}

bool isRatchetable(const uint32_t& g) { return (g & kStepBits) != kStepBits; }

bool isRatchetable(const uint32_t& older, const uint32_t& newer) {
  // The XOR keeps the bits that differ: 0x102 and 0x105 give 0x007, the same full rekey, while
  // 0x1ff and 0x200 give 0x3ff and are refused. Equal generations are refused too.
  return (older ^ newer) <= kStepBits && older < newer;
}

uint32_t getBaseFullGeneration(const uint32_t& g) { return g & ~kStepBits; }

uint32_t getLastRatchetGeneration(const uint32_t& g) { return g | kStepBits; }

SecretKeySeed ratchetOnce(const SecretKeySeed& seed) {
  // Taken first, so that a seed at its last step throws before anything is hashed.
  const uint32_t next = getNextRatchetGeneration(seed.Generation());
  return SecretKeySeed(jexobox::encryption::symmetric::ratchet_key_once(seed.Seed()), next);
}

SecretKeySeedBag::SecretKeySeedBag(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(gctx->GetLog(), "SecretKeySeedBag") {}

SecretKeySeedBag::~SecretKeySeedBag() = default;

SeedChange SecretKeySeedBag::Upsert(const std::shared_ptr<Context>& ctx,
                                    const SecretKeySeed& seed) {
  const uint32_t g = seed.Generation();
  const TraceLogger trace(ctx, "gen=" + hexEncodeIntWithPrefix(g), this, "Upsert", __LINE__);
  SeedChange change = SeedChange::kStored;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    Steps& steps = seeds_by_base_[getBaseFullGeneration(g)];
    const auto it = steps.find(g);
    if (it != steps.end()) {
      // The same seed again keeps its later steps and wakes nobody.
      if (it->second->Seed() == seed.Seed()) return SeedChange::kKept;
      change = SeedChange::kReplaced;
    }
    // A replaced seed takes the steps derived from it along.
    steps.erase(it, steps.end());
    steps.emplace(g, std::make_shared<const SecretKeySeed>(seed));
    boundLocked();
  }
  notifyChanged();
  return change;
}

void SecretKeySeedBag::Withdraw(const std::shared_ptr<Context>& ctx, const SecretKeySeed& seed) {
  const uint32_t g = seed.Generation();
  const TraceLogger trace(ctx, "gen=" + hexEncodeIntWithPrefix(g), this, "Withdraw", __LINE__);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!withdrawLocked(seed)) return;
  }
  notifyChanged();
}

void SecretKeySeedBag::AwaitAnnouncementAndBox(const SecretKeySeed& seed) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The key that Await hands back leaves the bag under the same lock, so no reader sees it in
  // between.
  if (const auto superseded = unshared_.Await(seed)) withdrawLocked(*superseded);
}

void SecretKeySeedBag::Announced(uint32_t generation) {
  const std::lock_guard<std::mutex> lock(mutex_);
  unshared_.Announced(generation);
}

void SecretKeySeedBag::Boxed(const SecretKeySeed& seed) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The box may hold a later step, so a seed of 0x105 is reported as its full key 0x100.
  unshared_.Boxed(getBaseFullGeneration(seed.Generation()));
}

void SecretKeySeedBag::LeadChanged() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Waiters wait for a seed stored, which no withdrawal brings: none is
  // woken.
  for (const SecretKeySeed& withdrawn : unshared_.LeadChanged()) withdrawLocked(withdrawn);
  // Runs after the withdrawals, so the floor works on a map already rid of those keys.
  floor_.LeadChanged(seeds_by_base_);
}

bool SecretKeySeedBag::withdrawLocked(const SecretKeySeed& seed) {
  const uint32_t g = seed.Generation();
  // Told even when the bag no longer stores this seed.
  unshared_.Withdrawn(seed);
  const auto base = seeds_by_base_.find(getBaseFullGeneration(g));
  if (base == seeds_by_base_.end()) return false;
  Steps& steps = base->second;
  const auto it = steps.find(g);
  if (it == steps.end() || !(it->second->Seed() == seed.Seed())) return false;
  steps.erase(it, steps.end());
  // An empty step map must not stay: get and GetLatest read its last element without checking.
  if (steps.empty()) seeds_by_base_.erase(base);
  return true;
}

void SecretKeySeedBag::DecryptsFrom(uint32_t generation) {
  const std::lock_guard<std::mutex> lock(mutex_);
  floor_.DecryptsFrom(getBaseFullGeneration(generation));
  // A moved floor is applied at once, not at the next Upsert.
  boundLocked();
}

void SecretKeySeedBag::boundLocked() {
  // A full key is stored with its first step or a later one; only the
  // former is the key UnsharedOwnKey may await.
  floor_.Apply(seeds_by_base_,
               [&](const Steps& steps) { unshared_.Withdrawn(*steps.begin()->second); });
}

SecretKeySeedBag::SeedPtr SecretKeySeedBag::GetAndRemember(const std::shared_ptr<Context>& ctx,
                                                           const uint32_t& generation) {
  return get(ctx, generation, true);
}

SecretKeySeedBag::SeedPtr SecretKeySeedBag::GetLastRatchetGeneration(
    const std::shared_ptr<Context>& ctx, const uint32_t& generation) {
  // 0x105 asks for 0x1ff, which takes up to 255 derivations. Storing only that result would make
  // it the newest step and put the unstored steps before it out of reach.
  return get(ctx, getLastRatchetGeneration(generation), false);
}

SecretKeySeedBag::SeedPtr SecretKeySeedBag::get(const std::shared_ptr<Context>& ctx,
                                                const uint32_t& generation, bool remember) {
  const TraceLogger trace(ctx, "gen=" + hexEncodeIntWithPrefix(generation), this, "get", __LINE__);
  // Waiters are woken on every way out, after the lock is released.
  struct NotifyOnExit {
    IClock* clock;
    std::condition_variable* cv;
    ~NotifyOnExit() { clock->cond_notify_all(cv); }
  } notify{GetClock(), &changed_cv_};
  // Declared after notify and therefore destroyed before it, which frees the mutex before the
  // waiters wake.
  const std::lock_guard<std::mutex> lock(mutex_);

  const auto base = seeds_by_base_.find(getBaseFullGeneration(generation));
  if (base == seeds_by_base_.end()) throw SecretKeySeedNotFoundException(generation);
  Steps& steps = base->second;
  if (const auto it = steps.find(generation); it != steps.end()) return it->second;
  SeedPtr current = steps.rbegin()->second;
  // Steps only go forward: with 0x105 the newest and 0x103 not stored, 0x103 is not found.
  if (!isRatchetable(current->Generation(), generation)) {
    throw SecretKeySeedNotFoundException(generation);
  }
  if (!remember) {
    // At least one step is due here, since the check above requires the newest step to be older
    // than the one asked for.
    SecretKeySeed step = ratchetOnce(*current);
    while (step.Generation() != generation) step = ratchetOnce(step);
    return std::make_shared<const SecretKeySeed>(std::move(step));
  }
  // Stores the steps passed on the way as well. Going from 0x100 to 0x105 and keeping only 0x105
  // would lose 0x101 to 0x104 for later callers.
  while (current->Generation() != generation) {
    auto next = std::make_shared<const SecretKeySeed>(ratchetOnce(*current));
    // std::move is only a cast here, so Generation() is still read from a live pointer before
    // emplace takes it over.
    current = steps.emplace(next->Generation(), std::move(next)).first->second;
  }
  return current;
}

SecretKeySeedBag::SeedPtr SecretKeySeedBag::GetLatest() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (seeds_by_base_.empty()) throw SecretKeySeedNotFoundException(0);
  return seeds_by_base_.rbegin()->second.rbegin()->second;
}

SecretKeySeedBag::SeedPtr SecretKeySeedBag::GetNewestUpTo(const uint32_t& generation) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Starts just past the generation's own full rekey and walks down, passing over a full rekey
  // whose steps all lie above the generation. With 0x105 and 0x203 stored, 0x201 gives 0x105.
  for (auto base = seeds_by_base_.upper_bound(getBaseFullGeneration(generation));
       base != seeds_by_base_.begin();) {
    const Steps& steps = (--base)->second;
    const auto above = steps.upper_bound(generation);
    if (above != steps.begin()) return std::prev(above)->second;
  }
  return nullptr;
}

bool SecretKeySeedBag::WaitForGeneration(const uint32_t& generation,
                                         std::chrono::seconds timeout) const {
  IClock* clock = GetClock();
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested again under the mutex, so a wake-up for another generation does not
  // end the wait.
  return clock->cond_wait_for(&changed_cv_, lock, timeout,
                              [&] { return storesLocked(generation); });
}

bool SecretKeySeedBag::storesLocked(const uint32_t& generation) const {
  const auto base = seeds_by_base_.find(getBaseFullGeneration(generation));
  return base != seeds_by_base_.end() && base->second.contains(generation);
}

void SecretKeySeedBag::notifyChanged() const { GetClock()->cond_notify_all(&changed_cv_); }

}  // namespace jexobase
