#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "zududur/cpp/aes_gcm.h"
#include "zududur/cpp/key_types.h"

namespace jexobase {

// The AES key schedules of the session keys one thread used last, so that
// the packets of a sender after the first do not redo the schedule. A
// PreparedKey serves one thread at a time, hence one set per thread: media
// threads never wait for one another here. Bounded; the least recently used
// key is replaced, and every key is wiped when replaced or at thread exit.
class PreparedSessionKeys {
 public:
  using PreparedKey = jexobox::encryption::symmetric::aesgcm::PreparedKey;
  using SecretKey = jexobox::encryption::symmetric::SecretKey;

  static constexpr std::size_t kCapacity = 16;

  // The calling thread's set.
  static PreparedSessionKeys& ForThisThread();

  // The prepared form of `session_key`, made when it is not held. Valid
  // until the next call on this thread.
  PreparedKey& Get(SecretKey const& session_key);

 private:
  struct Entry {
    SecretKey session_key{};
    std::optional<PreparedKey> prepared;
    std::uint64_t last_use = 0;
  };

  std::array<Entry, kCapacity> entries_;
  std::uint64_t uses_ = 0;
  std::size_t latest_ = 0;
};

}  // namespace jexobase
