// Whether the cached chains of a user still answer a load request.

#include "core/time_format.h"
#include "sigchain/user.h"

namespace jexobase {
namespace {

constexpr int64_t kNanosPerMilli = 1'000'000;

// How far `now` lies past the moment a chain cached at `cached_at` stops
// being fresh: negative before it, 0 exactly at it, positive after it. The
// sum is formed without overflow, so stored times of any value compare
// correctly.
int comparePastLimit(int64_t now, int64_t cached_at, int64_t freshness_ms) {
  int64_t span = 0;
  int64_t limit = 0;
  if (__builtin_mul_overflow(freshness_ms, kNanosPerMilli, &span) ||
      __builtin_add_overflow(cached_at, span, &limit)) {
    // Only the sign of the true limit matters then: it lies beyond the
    // range of `now` on that side.
    return freshness_ms > 0 ? -1 : 1;
  }
  return now < limit ? -1 : (now == limit ? 0 : 1);
}

bool isStale(int64_t cached_at, int64_t now, int64_t freshness_ms) {
  return cached_at != 0 && comparePastLimit(now, cached_at, freshness_ms) >= 0;
}

std::string cachedAtDebug(int64_t cached_at, int64_t now, int64_t freshness_ms) {
  if (cached_at == 0) return "<no cache>";
  std::string text = fmtTime(cached_at);
  if (comparePastLimit(now, cached_at, freshness_ms) > 0) text += " (stale)";
  return text;
}

template <typename ChainState>
int64_t cachedAt(const ChainState& chain) {
  return chain.GetState().chain_state().cached_at().time();
}

}  // namespace

bool User::AnySigchainStale(const LoadUserArg& arg, int64_t now) const {
  const int64_t freshness = arg.Freshness();
  return isStale(cachedAt(*state_), now, freshness) ||
         (arg.NeedAccountImplied() && isStale(cachedAt(*account_), now, freshness)) ||
         (arg.NeedADN() && isStale(cachedAt(*adn_), now, freshness)) ||
         (arg.NeedEmail() && isStale(cachedAt(*email_), now, freshness));
}

std::string User::SigchainsCachedAtDebug(const LoadUserArg& arg, int64_t now) const {
  const int64_t freshness = arg.Freshness();
  return "user chain: " + cachedAtDebug(cachedAt(*state_), now, freshness) +
         ", account chain: " + cachedAtDebug(cachedAt(*account_), now, freshness) +
         ", adn chain: " + cachedAtDebug(cachedAt(*adn_), now, freshness) +
         ", email chain: " + cachedAtDebug(cachedAt(*email_), now, freshness);
}

}  // namespace jexobase
