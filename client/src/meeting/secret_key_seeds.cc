#include "meeting/secret_key_seeds.h"

#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "core/client_exception.h"
#include "core/clock.h"
#include "core/internal_error.h"
#include "runtime/global_context.h"

namespace jexobase {
namespace {

constexpr int kMeetingSeedNotAvailable = 3005;
constexpr std::chrono::seconds kSwitchDelay{2};

ClientException seedNotAvailable(const std::string& operation, const std::string& detail = "") {
  return ClientException(kMeetingSeedNotAvailable,
                         operation + ": meeting seed is not available" + detail, EXT_CODE_NONE);
}

// The first generation and seeds meant for use at once are switched to
// without delay; any other waits until every participant has it.
std::chrono::seconds switchDelay(uint32_t generation, bool use_at_once) {
  return generation < 2 || use_at_once ? std::chrono::seconds(0) : kSwitchDelay;
}

}  // namespace

SecretKeySeeds::SecretKeySeeds(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(gctx->GetLog(), "SecretKeySeeds") {}

SecretKeySeeds::~SecretKeySeeds() = default;

SecretKeySeeds::Generated SecretKeySeeds::GenerateNext(const std::shared_ptr<Context>& ctx,
                                                       uint32_t after) {
  uint32_t generation = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    generation = nextGenerationLocked(after);
    setLocked(generation, SecretKeySeed::KeyGen(generation));
  }
  notifyChanged();
  Log(ctx, nullptr, "GenerateNext", __LINE__, "generation: " + std::to_string(generation),
      LogLevel_Info);
  return {generation, switchDelay(generation, false)};
}

SecretKeySeeds::Stored SecretKeySeeds::Set(const std::shared_ptr<Context>& ctx,
                                           const uint32_t& generation,
                                           const SecretKeySeedBase& seed, bool use_at_once) {
  Log(ctx, nullptr, "Set", __LINE__, "generation: " + std::to_string(generation), LogLevel_Info);
  SeedChange change = SeedChange::kKept;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    change = setLocked(generation, seed);
  }
  notifyChanged();
  if (change == SeedChange::kReplaced) {
    Log(ctx, nullptr, "Set", __LINE__,
        "replaced the seed held of generation " + std::to_string(generation), LogLevel_Info);
  }
  return {change, switchDelay(generation, use_at_once)};
}

SecretKeySeed SecretKeySeeds::Get(const uint32_t& generation) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = seeds_by_gen_.find(generation);
  if (it == seeds_by_gen_.end()) {
    throw seedNotAvailable("Get", ". generation=" + std::to_string(generation));
  }
  return it->second;
}

void SecretKeySeeds::AwaitAnnouncementAndBox(const SecretKeySeed& seed) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (const auto superseded = unshared_.Await(seed)) withdrawLocked(*superseded);
}

void SecretKeySeeds::Announced(uint32_t generation) {
  const std::lock_guard<std::mutex> lock(mutex_);
  unshared_.Announced(generation);
}

void SecretKeySeeds::Boxed(const SecretKeySeed& seed) {
  const std::lock_guard<std::mutex> lock(mutex_);
  unshared_.Boxed(seed.Generation());
}

void SecretKeySeeds::LeadChanged() {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const SecretKeySeed& withdrawn : unshared_.LeadChanged()) withdrawLocked(withdrawn);
  floor_.LeadChanged(seeds_by_gen_);
}

void SecretKeySeeds::Withdraw(const SecretKeySeed& seed) {
  const std::lock_guard<std::mutex> lock(mutex_);
  withdrawLocked(seed);
}

void SecretKeySeeds::withdrawLocked(const SecretKeySeed& seed) {
  unshared_.Withdrawn(seed);
  // A seed stored in its place since is another leader's, and stays.
  const auto held = seeds_by_gen_.find(seed.Generation());
  if (held != seeds_by_gen_.end() && held->second.Seed() == seed.Seed()) {
    seeds_by_gen_.erase(held);
  }
}

SecretKeySeed SecretKeySeeds::GetLatest() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (seeds_by_gen_.empty()) throw seedNotAvailable("GetLatest");
  return seeds_by_gen_.rbegin()->second;
}

bool SecretKeySeeds::Holds(const uint32_t& generation) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return seeds_by_gen_.contains(generation);
}

bool SecretKeySeeds::Empty() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return seeds_by_gen_.empty();
}

uint32_t SecretKeySeeds::GetLatestGeneration() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (seeds_by_gen_.empty()) throw seedNotAvailable("GetLatestGeneration");
  return seeds_by_gen_.rbegin()->first;
}

uint32_t SecretKeySeeds::GetNewestUpTo(uint32_t generation) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto above = seeds_by_gen_.upper_bound(generation);
  return above == seeds_by_gen_.begin() ? 0 : std::prev(above)->first;
}

uint32_t SecretKeySeeds::GetOldestGeneration() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (seeds_by_gen_.empty()) throw seedNotAvailable("GetOldestGeneration");
  return seeds_by_gen_.begin()->first;
}

bool SecretKeySeeds::WaitForGeneration(const uint32_t& generation,
                                       std::chrono::seconds timeout) const {
  IClock* clock = GetClock();
  std::unique_lock<std::mutex> lock(mutex_);
  return clock->cond_wait_for(&changed_cv_, lock, timeout,
                              [&] { return seeds_by_gen_.contains(generation); });
}

uint32_t SecretKeySeeds::nextGenerationLocked(uint32_t after) const {
  // Numbered from what the caller may number from only: "mkg" is anybody's
  // to write, and a box may name any generation, so a generation taken from
  // either could be one nobody can ever follow.
  for (auto held = seeds_by_gen_.upper_bound(after);; ++held) {
    // One more would wrap to 0, which stands for no generation at all.
    if (after == std::numeric_limits<uint32_t>::max()) {
      throw InternalError(1, "GenerateNext: no generation left after " + std::to_string(after),
                          EXT_CODE_NONE);
    }
    if (held == seeds_by_gen_.end() || held->first != after + 1) return after + 1;
    after = held->first;
  }
}

SeedChange SecretKeySeeds::setLocked(const uint32_t& generation, const SecretKeySeedBase& seed) {
  const auto held = seeds_by_gen_.find(generation);
  SeedChange change = SeedChange::kStored;
  if (held != seeds_by_gen_.end()) {
    if (held->second.Seed() == seed.Seed()) return SeedChange::kKept;
    seeds_by_gen_.erase(held);
    change = SeedChange::kReplaced;
  }
  seeds_by_gen_.emplace(generation, SecretKeySeed(seed.Seed(), generation));
  boundLocked();
  return change;
}

void SecretKeySeeds::DecryptsFrom(uint32_t generation) {
  const std::lock_guard<std::mutex> lock(mutex_);
  floor_.DecryptsFrom(generation);
  boundLocked();
}

void SecretKeySeeds::boundLocked() {
  floor_.Apply(seeds_by_gen_, [&](const SecretKeySeed& seed) { unshared_.Withdrawn(seed); });
}

void SecretKeySeeds::notifyChanged() const { GetClock()->cond_notify_all(&changed_cv_); }

}  // namespace jexobase
