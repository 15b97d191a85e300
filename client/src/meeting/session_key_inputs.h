#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace jexobase {

// What the session keys of one generation are derived from: its meeting key
// and the meeting's two ids, as the media crypto stores them. The values are
// shared and never changed, so a copy allocates nothing and the identity of
// the objects stands for their contents for as long as a copy is held.
struct SessionKeyInputs {
  using StoredKey = std::shared_ptr<const std::vector<std::uint8_t>>;
  using StoredText = std::shared_ptr<const std::string>;

  // The addresses of the stored values alone, read where they are stored,
  // so that a packet whose session key is held takes no reference to them.
  // Matched against a held copy, an address stands for the same object: the
  // copy keeps that object alive, so no other can come to live there.
  struct Addresses {
    const std::vector<std::uint8_t>* key;
    const std::string* meeting_id;
    const std::string* meeting_uuid;
  };

  StoredKey key;
  StoredText meeting_id;
  StoredText meeting_uuid;

  Addresses addresses() const noexcept { return {key.get(), meeting_id.get(), meeting_uuid.get()}; }
  bool sameObjectsAs(Addresses const& other) const noexcept {
    return key.get() == other.key && meeting_id.get() == other.meeting_id &&
           meeting_uuid.get() == other.meeting_uuid;
  }
  bool sameObjectsAs(SessionKeyInputs const& other) const noexcept {
    return sameObjectsAs(other.addresses());
  }
};

}  // namespace jexobase
