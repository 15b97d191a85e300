#pragma once

#include <cstdint>
#include <string>

#include "core/jexobase_throw_error.h"

namespace jexobase {

// A bit number within ParticipantRoles.
enum class ParticipantRole : std::int32_t {
  ATTENDEE = 0,
  HOST = 1,
  COHOST = 2,
  BO_MODERATOR = 3,  // breakout-room moderator
};

// The roles the host reports for a participant, one bit per role. The setters
// only add bits; SetRaw replaces them all.
class ParticipantRoles {
 public:
  ParticipantRoles() = default;

  // False for a number that is not a bit of the 64 (no such role is set).
  bool isRole(ParticipantRole const& r) const {
    auto bit = static_cast<std::int32_t>(r);
    return bit >= 0 && bit < 64 && (raw & (uint64_t{1} << bit)) != 0;
  }
  void setRole(ParticipantRole const& r) {
    auto bit = static_cast<std::int32_t>(r);
    if (bit < 0 || bit >= 64) {
      jexobase_throw_error("ParticipantRoles::setRole: no role bit " + std::to_string(bit));
    }
    raw |= uint64_t{1} << bit;
  }

  bool IsAttendee() const { return isRole(ParticipantRole::ATTENDEE); }
  void SetAttendee() { setRole(ParticipantRole::ATTENDEE); }
  bool IsHost() const { return isRole(ParticipantRole::HOST); }
  void SetHost() { setRole(ParticipantRole::HOST); }
  bool IsCohost() const { return isRole(ParticipantRole::COHOST); }
  void SetCohost() { setRole(ParticipantRole::COHOST); }
  bool IsBOModerator() const { return isRole(ParticipantRole::BO_MODERATOR); }
  void SetBOModerator() { setRole(ParticipantRole::BO_MODERATOR); }

  bool IsUnknown() const { return raw == 0; }

  void SetRaw(unsigned long value) { raw = value; }
  uint64_t GetRaw() const { return raw; }

  uint64_t raw = 0;
};

}  // namespace jexobase
