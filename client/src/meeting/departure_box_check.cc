#include "meeting/departure_box_check.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "core/check_report.h"
#include "meeting/ratchet.h"
#include "zududur/cpp/hashes.h"

namespace jexobase {
namespace {

#ifdef JEXOBASE_DEPARTURE_BOX_CHECK
constexpr bool kEnabled = true;
#else
constexpr bool kEnabled = false;
#endif

// Keyed by the seed, so that the digest is no step of the ratchet (a step
// is the SHA-256 of the seed before it).
constexpr std::string_view kDigestLabel = "departure box check";

std::mutex g_hook_mutex;
std::optional<MeetingParticipant::MapKey> g_sealed_also_for;

}  // namespace

DepartureBoxCheck::Digest DepartureBoxCheck::digestOf(const SecretKeySeed& seed) {
  return jexobox::sha256::hmac_sha256(
      gsl::span<const std::uint8_t>(seed.Seed().data(), seed.Seed().size()),
      {reinterpret_cast<const std::uint8_t*>(kDigestLabel.data()), kDigestLabel.size()});
}

void DepartureBoxCheck::Heard(const MeetingParticipant::MapKey& who, const KeysHeld& held) {
  if (!kEnabled) return;
  Report report;
  for (const SecretKeySeed& seed : held()) {
    report.held.emplace(seed.Generation(), digestOf(seed));
    report.newest = std::max(report.newest, seed.Generation());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The first report counts: a key made after it is already too late.
  heard_.try_emplace(who, std::move(report));
}

void DepartureBoxCheck::Joined(const MeetingParticipant::MapKey& who) {
  if (!kEnabled) return;
  std::lock_guard<std::mutex> lock(mutex_);
  heard_.erase(who);
}

std::string DepartureBoxCheck::breach(const Report& report, const SecretKeySeed& seed, bool steps) {
  const std::uint32_t g = seed.Generation();
  const std::string then = ", reported gone when the newest was " + std::to_string(report.newest);
  if (g > report.newest) return then;
  // The seed held then at `g`, or, ratcheting, at the nearest step above it
  // in its full key, reached from the boxed seed by as many steps.
  auto held = report.held.lower_bound(g);
  if (held == report.held.end()) return {};
  SecretKeySeed reached = seed;
  if (held->first != g) {
    if (!steps || !isRatchetable(g, held->first)) return {};
    while (reached.Generation() != held->first) reached = ratchetOnce(reached);
  }
  if (digestOf(reached) == held->second) return {};
  return then + ", with another seed of generation " + std::to_string(held->first);
}

void DepartureBoxCheck::Sealing(const MeetingParticipant::MapKey& who, const SecretKeySeed& seed,
                                bool steps) const {
  if (!kEnabled) return;
  check(who, seed, steps);
  if (const auto also = DepartureBoxCheckHook::Armed(); also && !(*also == who)) {
    check(*also, seed, steps);
  }
}

void DepartureBoxCheck::check(const MeetingParticipant::MapKey& who, const SecretKeySeed& seed,
                              bool steps) const {
  std::string why;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto heard = heard_.find(who);
    if (heard == heard_.end()) return;
    why = breach(heard->second, seed, steps);
  }
  if (why.empty()) return;
  ReportFailedCheck("a departed participant was boxed a later key: " + who.printf_short() +
                    " boxed generation " + std::to_string(seed.Generation()) + why);
}

void DepartureBoxCheckHook::SealAlsoFor(const MeetingParticipant::MapKey& who) {
  if (!kEnabled) return;
  const std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_sealed_also_for = who;
}

void DepartureBoxCheckHook::Disarm() {
  const std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_sealed_also_for.reset();
}

std::optional<MeetingParticipant::MapKey> DepartureBoxCheckHook::Armed() {
  const std::lock_guard<std::mutex> lock(g_hook_mutex);
  return g_sealed_also_for;
}

}  // namespace jexobase
