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

  StoredKey key;
  StoredText meeting_id;
  StoredText meeting_uuid;

  bool sameObjectsAs(SessionKeyInputs const& other) const noexcept {
    return key == other.key && meeting_id == other.meeting_id && meeting_uuid == other.meeting_uuid;
  }
};

}  // namespace jexobase
