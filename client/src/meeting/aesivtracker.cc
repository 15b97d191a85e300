#include "meeting/aesivtracker.h"

#include <algorithm>
#include <boost/container_hash/hash.hpp>
#include <chrono>
#include <limits>

#include "core/internal_error.h"
#include "zududur/cpp/random_bytes.h"

namespace jexobase {
namespace {

void putBigEndian(uint32_t value, uint8_t* out) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

}  // namespace

std::size_t AESIVTrackerMapKeyHash::operator()(AESIVTrackerMapKeyView const& key) const noexcept {
  std::size_t seed = boost::hash_range(key.sender.begin(), key.sender.end());
  boost::hash_combine(seed, key.selector);
  return seed;
}

bool AESIVTrackerMapKeyEqual::operator()(AESIVTrackerMapKeyView const& a,
                                         AESIVTrackerMapKeyView const& b) const noexcept {
  return a.selector == b.selector &&
         std::equal(a.sender.begin(), a.sender.end(), b.sender.begin(), b.sender.end());
}

// The time part is taken from the process's own steady clock, never from an
// injected one: two trackers must not start from the same reading because a
// test or host clock stands still.
AESIVTracker::IVNums::IVNums()
    : counter(0),
      time(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count())),
      random{} {
  jexobox::random::random_bytes(random.data(), random.size());
}

AESIVTracker::InitializationVector AESIVTracker::GetIV(MeetingUserID const& sender,
                                                       uint32_t const& selector) {
  return GetIV(gsl::span<const uint8_t>(sender.data(), sender.size()), selector);
}

AESIVTracker::InitializationVector AESIVTracker::GetIV(gsl::span<const uint8_t> sender,
                                                       uint32_t selector) {
  std::lock_guard<std::mutex> lock(mutex_);
  IVNums& nums = sequenceLocked(sender, selector);
  if (nums.counter == std::numeric_limits<uint32_t>::max()) {
    throw InternalError(1, "overflowed AES IV", static_cast<InternalErrorExtendedCode>(23));
  }
  ++nums.counter;
  InitializationVector iv;
  putBigEndian(nums.counter, iv.data());
  putBigEndian(nums.time, iv.data() + 4);
  std::copy(nums.random.begin(), nums.random.end(), iv.begin() + 8);
  return iv;
}

AESIVTracker::IVNums& AESIVTracker::sequenceLocked(gsl::span<const uint8_t> sender,
                                                   uint32_t selector) {
  const AESIVTrackerMapKeyView wanted{sender, selector};
  if (latest_ != nullptr && AESIVTrackerMapKeyEqual()(latest_->first, wanted)) {
    return latest_->second;
  }
  auto it = sequences_.find(wanted);
  if (it == sequences_.end()) {
    it = sequences_
             .emplace(
                 AESIVTrackerMapKey{std::vector<uint8_t>(sender.begin(), sender.end()), selector},
                 IVNums())
             .first;
  }
  latest_ = &*it;
  return it->second;
}

bool AESIVTracker::startSequenceAt(gsl::span<const uint8_t> sender, uint32_t selector,
                                   uint32_t counter) {
  std::lock_guard<std::mutex> lock(mutex_);
  IVNums nums;
  nums.counter = counter;
  return sequences_
      .try_emplace(AESIVTrackerMapKey{std::vector<uint8_t>(sender.begin(), sender.end()), selector},
                   nums)
      .second;
}

}  // namespace jexobase
