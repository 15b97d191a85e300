#include "meeting/aesivtracker.h"

#include <algorithm>
#include <boost/container_hash/hash.hpp>
#include <chrono>
#include <limits>

#include "core/internal_error.h"
#include "zududur/cpp/random_bytes.h"

namespace jexobase {
namespace {

// How many sequences a thread finds again without the mutex: a media thread
// mostly sends one stream, or a few.
constexpr std::size_t kRecentSequences = 4;

std::atomic<std::uint64_t> next_tracker_id{1};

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

AESIVTracker::AESIVTracker() : id_(next_tracker_id.fetch_add(1, std::memory_order_relaxed)) {}

AESIVTracker::InitializationVector AESIVTracker::GetIV(MeetingUserID const& sender,
                                                       uint32_t const& selector) {
  return GetIV(gsl::span<const uint8_t>(sender.data(), sender.size()), selector);
}

AESIVTracker::InitializationVector AESIVTracker::GetIV(gsl::span<const uint8_t> sender,
                                                       uint32_t selector) {
  IVNums& nums = sequence(sender, selector);
  uint32_t counter = nums.counter.load(std::memory_order_relaxed);
  do {
    if (counter == std::numeric_limits<uint32_t>::max()) {
      throw InternalError(1, "overflowed AES IV", static_cast<InternalErrorExtendedCode>(23));
    }
  } while (!nums.counter.compare_exchange_weak(counter, counter + 1, std::memory_order_relaxed));
  ++counter;
  InitializationVector iv;
  putBigEndian(counter, iv.data());
  putBigEndian(nums.time, iv.data() + 4);
  std::copy(nums.random.begin(), nums.random.end(), iv.begin() + 8);
  return iv;
}

AESIVTracker::IVNums& AESIVTracker::sequence(gsl::span<const uint8_t> sender, uint32_t selector) {
  struct Recent {
    std::uint64_t tracker;
    Sequences::value_type* node;
  };
  // Over every tracker; an entry is only followed for the tracker that made
  // it, which is alive while it is called. Its node's name and fixed parts
  // never change, and this thread saw them made through the mutex.
  thread_local std::array<Recent, kRecentSequences> recent{};
  thread_local std::size_t replace_next = 0;
  const AESIVTrackerMapKeyView wanted{sender, selector};
  for (Recent const& entry : recent) {
    if (entry.tracker == id_ && AESIVTrackerMapKeyEqual()(entry.node->first, wanted)) {
      return entry.node->second;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sequences_.find(wanted);
  if (it == sequences_.end()) {
    it = sequences_
             .try_emplace(
                 AESIVTrackerMapKey{std::vector<uint8_t>(sender.begin(), sender.end()), selector})
             .first;
  }
  recent[replace_next] = {id_, &*it};
  replace_next = (replace_next + 1) % kRecentSequences;
  return it->second;
}

bool AESIVTracker::startSequenceAt(gsl::span<const uint8_t> sender, uint32_t selector,
                                   uint32_t counter) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto [it, made] = sequences_.try_emplace(
      AESIVTrackerMapKey{std::vector<uint8_t>(sender.begin(), sender.end()), selector});
  if (made) it->second.counter.store(counter, std::memory_order_relaxed);
  return made;
}

}  // namespace jexobase
