#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <gsl/span>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "api/meeting_user_id.h"
#include "meeting/same_sender.h"
#include "zududur/cpp/aes_gcm.h"

namespace jexobase {

// The name of one IV sequence over borrowed sender bytes, so that a
// packet's lookup builds nothing.
struct AESIVTrackerMapKeyView {
  gsl::span<const uint8_t> sender;
  uint32_t selector;
};

// The name of one IV sequence: a sender and the host's session selector.
struct AESIVTrackerMapKey {
  AESIVTrackerMapKeyView view() const { return {sender, selector}; }

  std::vector<uint8_t> sender;
  uint32_t selector;
};

// Hash and equality for both forms, so that the map is searched by view.
struct AESIVTrackerMapKeyHash {
  using is_transparent = void;
  std::size_t operator()(AESIVTrackerMapKeyView const& key) const noexcept;
  std::size_t operator()(AESIVTrackerMapKey const& key) const noexcept {
    return (*this)(key.view());
  }
};

struct AESIVTrackerMapKeyEqual {
  using is_transparent = void;
  bool operator()(AESIVTrackerMapKeyView const& a, AESIVTrackerMapKeyView const& b) const noexcept {
    return a.selector == b.selector && sameSender(a.sender, b.sender);
  }
  template <typename A, typename B>
  bool operator()(A const& a, B const& b) const noexcept {
    return (*this)(viewOf(a), viewOf(b));
  }

 private:
  static AESIVTrackerMapKeyView viewOf(AESIVTrackerMapKey const& k) { return k.view(); }
  static AESIVTrackerMapKeyView viewOf(AESIVTrackerMapKeyView const& k) { return k; }
};

// Hands out the 12-byte AES-GCM IVs of one media crypto object: per sender
// and selector a counter (bytes 0-3) behind a fixed steady-clock time (4-7)
// and fixed random bytes (8-11). No IV is handed out twice: a sequence is
// never reset and its counter never wraps. Thread-safe: a sequence's counter
// is only ever advanced by one atomic step, so concurrent callers of one
// sequence each take a value of their own.
class AESIVTracker {
 public:
  using InitializationVector = jexobox::encryption::symmetric::aesgcm::InitializationVector;

  // One sequence: how many IVs it has handed out and its fixed parts.
  struct IVNums {
    // Counter 0, the steady clock's milliseconds now (low 32 bits), fresh
    // random bytes.
    IVNums();

    std::atomic<uint32_t> counter;
    uint32_t time;
    std::array<uint8_t, 4> random;
  };

  AESIVTracker();
  AESIVTracker(AESIVTracker const&) = delete;
  AESIVTracker& operator=(AESIVTracker const&) = delete;

  // The next IV of the sequence, made on first use. After 4,294,967,295 IVs
  // every call for that sequence throws InternalError code 1 "overflowed
  // AES IV"; other sequences go on.
  InitializationVector GetIV(MeetingUserID const& sender, uint32_t const& selector);
  InitializationVector GetIV(gsl::span<const uint8_t> sender, uint32_t selector);

 protected:
  // Starts a sequence that has already handed out `counter` IVs, so that a
  // test reaches the end of a sequence without walking it. Refuses
  // (returns false) a sequence that exists: none is ever reset.
  bool startSequenceAt(gsl::span<const uint8_t> sender, uint32_t selector, uint32_t counter);

 private:
  using Sequences = std::unordered_map<AESIVTrackerMapKey, IVNums, AESIVTrackerMapKeyHash,
                                       AESIVTrackerMapKeyEqual>;

  // The sequence of `sender` and `selector`, made on first use: one this
  // thread used lately without the mutex, any other under it.
  IVNums& sequence(gsl::span<const uint8_t> sender, uint32_t selector);

  // Names this tracker in the calling threads' lists of sequences used
  // lately; never given to another tracker, so an entry left by a tracker
  // that is gone matches no other.
  const std::uint64_t id_;
  std::mutex mutex_;
  // Guarded by mutex_. A map node never moves nor goes away while the
  // tracker lives, so a thread may keep its address.
  Sequences sequences_;
};

}  // namespace jexobase
