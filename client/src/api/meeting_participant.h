#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "api/meeting_user_id.h"
#include "api/participant_profile.h"
#include "core/hex.h"

namespace jexobase {

// One attendance of a meeting: who (meeting user id and the meeting's
// attendance number), from which device, and how the meeting shows them.
// Equality and order leave the profile out, so a renamed participant stays
// the same participant.
class MeetingParticipant {
 public:
  // The attendance without device and profile: the key of the library's
  // per-participant tables.
  struct MapKey {
    MeetingUserID meeting_user_id;
    uint64_t unique_id = 0;

    std::string printf() const {
      return "mu:[muid:" + meeting_user_id.printf() + ",u:" + std::to_string(unique_id) + "]";
    }
    std::string printf_short() const {
      return "mu:[muid:" + meeting_user_id.printf().substr(0, 5) +
             ",u:" + std::to_string(unique_id) + "]";
    }

    friend bool operator==(MapKey const& a, MapKey const& b) {
      return a.meeting_user_id == b.meeting_user_id && a.unique_id == b.unique_id;
    }
    // Bytes first (unsigned, a proper prefix first), then the unique id.
    friend bool operator<(MapKey const& a, MapKey const& b) {
      if (a.meeting_user_id < b.meeting_user_id) return true;
      if (b.meeting_user_id < a.meeting_user_id) return false;
      return a.unique_id < b.unique_id;
    }
  };

  MeetingParticipant() = default;
  MeetingParticipant(MeetingUserID const& meeting_user_id, unsigned long const& unique_id,
                     std::string const& hardware_id, ParticipantProfile const& profile)
      : meeting_user_id(meeting_user_id),
        unique_id(unique_id),
        hardware_id(hardware_id),
        profile(profile) {}
  MeetingParticipant(MeetingParticipant const&) = default;
  MeetingParticipant(MeetingParticipant&&) = default;
  MeetingParticipant& operator=(MeetingParticipant const&) = default;
  MeetingParticipant& operator=(MeetingParticipant&&) = default;
  ~MeetingParticipant() = default;

  MeetingUserID meeting_user_id;
  uint64_t unique_id = 0;
  std::string hardware_id;
  ParticipantProfile profile;

  std::string printf() const { return describe(meeting_user_id.printf(), hardware_id); }
  // Ids cut to their first 5 characters; the rest stays whole.
  std::string printf_short() const {
    return describe(meeting_user_id.printf().substr(0, 5), hardware_id.substr(0, 5));
  }

  MapKey ToMapKey() const { return MapKey{meeting_user_id, unique_id}; }

  // What the participant adds to the byte count of a bulletin-board post.
  std::size_t size() const { return meeting_user_id.size() + hardware_id.size() + 8; }

  friend bool operator==(MeetingParticipant const& a, MeetingParticipant const& b) {
    return a.meeting_user_id == b.meeting_user_id && a.hardware_id == b.hardware_id &&
           a.unique_id == b.unique_id;
  }
  friend bool operator!=(MeetingParticipant const& a, MeetingParticipant const& b) {
    return !(a == b);
  }
  // Meeting user id bytes, then hardware id, then unique id; consistent with
  // operator==.
  friend bool operator<(MeetingParticipant const& a, MeetingParticipant const& b) {
    if (a.meeting_user_id != b.meeting_user_id) return a.meeting_user_id < b.meeting_user_id;
    if (a.hardware_id != b.hardware_id) return a.hardware_id < b.hardware_id;
    return a.unique_id < b.unique_id;
  }

 private:
  std::string describe(std::string const& id_hex, std::string const& hwid) const {
    return "mp:[u:" + id_hex + ",uqid:" + std::to_string(unique_id) +
           ",opt:" + std::to_string(profile.flags) + ",hwid:" + hwid + ",un:" + profile.user_name +
           "]";
  }
};

}  // namespace jexobase

// The hash of the library's per-participant tables; defined in the library,
// which hashes with Boost, a dependency hosts do not need.
template <>
struct std::hash<jexobase::MeetingParticipant::MapKey> {
  std::size_t operator()(jexobase::MeetingParticipant::MapKey const& key) const noexcept;
};
