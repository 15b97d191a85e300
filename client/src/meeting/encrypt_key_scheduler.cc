#include "meeting/encrypt_key_scheduler.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "core/hex.h"
#include "core/internal_error.h"

namespace jexobase {
namespace {

// How long a generation that stopped encrypting still decrypts.
constexpr std::chrono::seconds kRetiredDecryptWindow(10);

}  // namespace

EncryptKeyScheduler::EncryptKeyScheduler(IClock* clock) : clock_(clock) {}

std::unique_ptr<EncryptKeyScheduler> encryptKeySchedulerFactory(IClock* clock) {
  return std::make_unique<EncryptKeyScheduler>(clock);
}

void EncryptKeyScheduler::Schedule(uint32_t const& generation,
                                   std::chrono::nanoseconds const& delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (in_use_gen_ > generation ||
      (pending_encrypting_gen_ && pending_encrypting_gen_->generation > generation)) {
    throw InternalError(
        1,
        "attempting to schedule a older generation. gen=" + hexEncodeInt(generation) +
            "; in_use_gen_=" + hexEncodeInt(in_use_gen_) + "; pending_encrypting_gen_=" +
            (pending_encrypting_gen_ ? hexEncodeInt(pending_encrypting_gen_->generation)
                                     : std::string("<nullptr>")),
        static_cast<InternalErrorExtendedCode>(67));
  }
  if (delay.count() != 0) {
    checkAndSwitchLocked();
    // A time beyond the clock's range is a switch that never falls due.
    std::int64_t switch_time = MonotonicAfter(*clock_, delay);
    // The same generation announced again, by whoever repeats it, never
    // puts its switch off: the ones that already have the key move on.
    if (pending_encrypting_gen_ && pending_encrypting_gen_->generation == generation) {
      switch_time = std::min(switch_time, pending_encrypting_gen_->switch_time);
    }
    pending_encrypting_gen_ = PendingGeneration{generation, switch_time};
    publishLocked();
    return;
  }
  switchAtOnceLocked(generation);
}

void EncryptKeyScheduler::MoveBackTo(uint32_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  switchAtOnceLocked(generation);
}

void EncryptKeyScheduler::switchAtOnceLocked(uint32_t generation) {
  replaceInUserGenLocked(generation);
  pending_encrypting_gen_.reset();
  // Encryption takes no mutex while nothing is pending, so the
  // expired generations are dropped here as well as on the decrypt checks.
  dropExpiredLocked();
  publishLocked();
}

uint32_t EncryptKeyScheduler::GetGenerationForEncrypt() {
  // Expired retired generations matter only to the decrypt check, which
  // drops them itself.
  const std::uint64_t state = encrypt_state_.load(std::memory_order_acquire);
  if ((state & kSwitchPending) == 0) return static_cast<uint32_t>(state);
  std::lock_guard<std::mutex> lock(mutex_);
  checkAndSwitchLocked();
  return in_use_gen_;
}

std::vector<uint32_t> EncryptKeyScheduler::GetGenerationsForPPKEncrypt() {
  std::lock_guard<std::mutex> lock(mutex_);
  checkAndSwitchLocked();
  if (!pending_encrypting_gen_) {
    return {in_use_gen_};
  }
  return {in_use_gen_, pending_encrypting_gen_->generation};
}

void EncryptKeyScheduler::CheckGenerationForDecrypt(uint32_t const& generation) {
  // The generation in use with nothing pending decrypts whatever the clock
  // reads: no switch can fall due, and expiry only concerns retired ones.
  if (encrypt_state_.load(std::memory_order_acquire) == generation) return;
  std::lock_guard<std::mutex> lock(mutex_);
  checkAndSwitchLocked();
  if (generation == in_use_gen_) {
    return;
  }
  if (pending_encrypting_gen_ && in_use_gen_ < generation &&
      generation <= pending_encrypting_gen_->generation) {
    return;
  }
  if (retired_gens_.contains(generation)) {
    return;
  }
  throw InternalError(2,
                      "meeting key gen=" + hexEncodeIntWithPrefix(generation) +
                          " is too old to be used for decryption: in_use_gen: " +
                          hexEncodeIntWithPrefix(in_use_gen_),
                      static_cast<InternalErrorExtendedCode>(68));
}

uint32_t EncryptKeyScheduler::OldestForDecrypt() {
  const std::lock_guard<std::mutex> lock(mutex_);
  checkAndSwitchLocked();
  uint32_t oldest = in_use_gen_;
  // The first switch retires 0, which stands for no generation at all.
  for (const auto& [generation, until] : retired_gens_) {
    if (generation != 0) oldest = std::min(oldest, generation);
  }
  return oldest;
}

std::size_t EncryptKeyScheduler::RetiredCountForTests() {
  const std::lock_guard<std::mutex> lock(mutex_);
  dropExpiredLocked();
  return retired_gens_.size();
}

void EncryptKeyScheduler::SetClock(IClock* clock) { clock_ = clock; }

void EncryptKeyScheduler::replaceInUserGenLocked(uint32_t const& generation) {
  retired_gens_[in_use_gen_] = MonotonicAfter(*clock_, kRetiredDecryptWindow);
  // A generation moved back to is in use again, not retired.
  retired_gens_.erase(generation);
  in_use_gen_ = generation;
}

void EncryptKeyScheduler::checkAndSwitchLocked() {
  if (pending_encrypting_gen_ && clock_->MonotonicTime() >= pending_encrypting_gen_->switch_time) {
    replaceInUserGenLocked(pending_encrypting_gen_->generation);
    pending_encrypting_gen_.reset();
    publishLocked();
  }
  dropExpiredLocked();
}

void EncryptKeyScheduler::publishLocked() {
  encrypt_state_.store(in_use_gen_ | (pending_encrypting_gen_ ? kSwitchPending : 0),
                       std::memory_order_release);
}

void EncryptKeyScheduler::dropExpiredLocked() {
  const std::int64_t now = clock_->MonotonicTime();
  // A move back retires a generation above ones retired later, so the
  // deadlines need not rise with the generation.
  std::erase_if(retired_gens_, [now](const auto& retired) { return retired.second < now; });
}

}  // namespace jexobase
