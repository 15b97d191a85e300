#pragma once

#include <string>
#include <vector>

#include "api/participant_info_user.h"
#include "core/export.h"

namespace jexobase {

// The picture of a meeting's participants handed to the host: keyed
// participants, those who left or were kicked (as far as the list still
// keeps them), the leader, running totals and the lock state.
struct JEXOBASE_EXPORT ParticipantInfo {
  ParticipantInfo() = default;
  // total_keyed starts at 0; whoever builds a change set sets it.
  ParticipantInfo(std::vector<ParticipantInfoUser> const& keyed,
                  std::vector<ParticipantInfoUser> const& left,
                  std::vector<ParticipantInfoUser> const& kicked, ParticipantInfoUser const& leader,
                  unsigned int total_left, unsigned int total_kicked, bool is_locked)
      : keyed(keyed),
        left(left),
        kicked(kicked),
        leader(leader),
        total_left(total_left),
        total_kicked(total_kicked),
        is_locked(is_locked) {}

  std::vector<ParticipantInfoUser> keyed;
  std::vector<ParticipantInfoUser> left;
  std::vector<ParticipantInfoUser> kicked;
  ParticipantInfoUser leader;  // empty when there is none
  // Keyed participants of the state this value was made from, also when the
  // value lists only the entries that changed.
  uint32_t total_keyed = 0;
  uint32_t total_left = 0;    // all that ever left, listed or not
  uint32_t total_kicked = 0;  // all that were ever kicked
  bool is_locked = false;
  // In a change set: whether the totals or the lock state changed.
  bool counters_changed = false;
  // In a change set: the keyed participants that were not keyed before.
  std::vector<ParticipantInfoUser> newly_keyed;

  // The three lists, one line each, then "is_locked: "; the leader and the
  // totals are not printed.
  std::string printf() const;
};

// The label, "(# = n): [", the entries' printf joined with ", ", "]" and a
// newline.
JEXOBASE_EXPORT std::string print_piusers(std::string const& label,
                                          std::vector<ParticipantInfoUser> const& users);

}  // namespace jexobase
