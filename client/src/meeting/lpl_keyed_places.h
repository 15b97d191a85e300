#pragma once

#include <cstddef>
#include <vector>

#include "api/participant_info_user.h"
#include "client/meeting.pb.h"

namespace jexobase::lpl {

// Where the keyed members of the link played back last went in the list, by
// their place in that link. Consecutive links of a chain mostly hold the
// same members at the same places; a member whose entry is still stored as
// it would be stored again needs no second playback.
class KeyedPlaces {
 public:
  // The entry stored for the member at `position` of the previous link, if
  // it is the one this member would store: the same key pack and profile.
  bool holds(std::size_t position, const client::LPLMember& member) const;

  // The entry the member at `position` of the current link is stored as.
  void played(std::size_t position, const ParticipantInfoUser& stored);
  // The current link is played back: the places of `in`'s keyed members
  // carry over to the next link unless its past members removed entries,
  // which may have been among them.
  void linkPlayed(const client::LPLState& in);

 private:
  std::vector<const ParticipantInfoUser*> stored_;
};

}  // namespace jexobase::lpl
