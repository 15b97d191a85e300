#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "zududur/cpp/aes_gcm.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::phone {

// The AES key schedules of the call keys one thread used last, so that a
// media thread prepares a key once rather than for every packet. A
// PreparedKey serves one thread at a time, hence one set per thread: media
// threads never wait for one another here. Bounded; the least recently used
// key is replaced, and every key is wiped when replaced or at thread exit.
//
// Keys are known by an id from NewKeyId, never reused in the process, so a
// replaced key, or a key of another object that happens to live at the same
// address, never finds a stale schedule.
class PreparedCallKeys {
 public:
  using PreparedKey = jexobox::encryption::symmetric::aesgcm::PreparedKey;
  using SecretKey = jexobox::encryption::symmetric::SecretKey;

  static constexpr std::size_t kCapacity = 8;

  // An id for a newly stored key. Thread-safe.
  static std::uint64_t NewKeyId() noexcept;

  // The calling thread's set.
  static PreparedCallKeys& ForThisThread();

  // The prepared form of `key`, whose id is `key_id`, prepared now when this
  // thread does not hold it. Valid until the next call on this thread.
  PreparedKey& Get(std::uint64_t key_id, SecretKey const& key);

 private:
  struct Entry {
    std::uint64_t key_id = 0;  // 0: empty, NewKeyId never returns it
    std::optional<PreparedKey> prepared;
    std::uint64_t last_use = 0;
  };

  PreparedKey& use(Entry& entry);

  std::array<Entry, kCapacity> entries_;
  std::uint64_t uses_ = 0;
  std::size_t latest_ = 0;
};

}  // namespace jexobase::phone
