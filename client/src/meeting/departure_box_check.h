#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "api/meeting_participant.h"

namespace jexobase {

// A participant the host reported gone (kicked or left) must never be
// boxed a key made after that report, on any path: by the leader of the
// time, by a later one, in a box of its own or one sealed again. Test
// builds keep a ledger of their own of the departures a meeting heard, apart
// from the admission rules that are meant to prevent such a box, and report
// a box that breaks it (core/check_report.h). Other builds keep and check
// nothing.
class DepartureBoxCheck {
 public:
  // The host reported `who` gone while the newest key this device held was
  // `newest_generation` (0 for none).
  void Heard(const MeetingParticipant::MapKey& who, std::uint32_t newest_generation);
  // The host reported `who` joining: a later attendance under the same name
  // may be keyed again.
  void Joined(const MeetingParticipant::MapKey& who);
  // Called as a box of `generation` is sealed for `who`.
  void Sealing(const MeetingParticipant::MapKey& who, std::uint32_t generation) const;

 private:
  mutable std::mutex mutex_;
  std::map<MeetingParticipant::MapKey, std::uint32_t> heard_;
};

}  // namespace jexobase
