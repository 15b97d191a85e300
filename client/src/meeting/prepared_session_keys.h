#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <gsl/span>
#include <optional>
#include <vector>

#include "meeting/session_key_inputs.h"
#include "zududur/cpp/aes_gcm.h"

namespace jexobase {

// The AES key schedules of the session keys one thread used last, so that
// the packets of a sender after the first neither derive the key again nor
// redo the schedule. A PreparedKey serves one thread at a time, hence one set
// per thread: media threads never wait for one another here. Bounded; the
// least recently used key is replaced, and every key is wiped when replaced
// or at thread exit.
class PreparedSessionKeys {
 public:
  using PreparedKey = jexobox::encryption::symmetric::aesgcm::PreparedKey;

  static constexpr std::size_t kCapacity = 16;

  // The calling thread's set.
  static PreparedSessionKeys& ForThisThread();

  // The prepared session key of `sender` and `selector` under `inputs`,
  // derived through the process-wide key cache when it is not held. Valid
  // until the next call on this thread.
  PreparedKey& Get(SessionKeyInputs const& inputs, gsl::span<const std::uint8_t> sender,
                   std::uint32_t selector);
  // The prepared session key already held for the inputs at `inputs`,
  // `sender` and `selector`, or null; derives nothing. Valid as Get's.
  PreparedKey* Find(SessionKeyInputs::Addresses const& inputs, gsl::span<const std::uint8_t> sender,
                    std::uint32_t selector);

 private:
  // An entry is found by the identity of the stored inputs, which it holds
  // so that no other key or id can come to live at the same address: a key
  // replaced for its generation is a new object and never matches.
  struct Entry {
    SessionKeyInputs inputs;
    std::vector<std::uint8_t> sender;
    std::uint32_t selector = 0;
    std::optional<PreparedKey> prepared;
    std::uint64_t last_use = 0;

    bool holds(SessionKeyInputs::Addresses const& wanted_inputs,
               gsl::span<const std::uint8_t> wanted_sender,
               std::uint32_t wanted_selector) const noexcept;
  };

  PreparedKey& use(Entry& entry);

  std::array<Entry, kCapacity> entries_;
  std::uint64_t uses_ = 0;
  std::size_t latest_ = 0;
};

}  // namespace jexobase
