#pragma once

#include <cstddef>
#include <unordered_map>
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
  // The link about to be played back compared with the one played before,
  // place by place (ChainLinks::samePlaces): where they agree, the check
  // that a member's entry is still stored reads neither member. Without it
  // the members are compared.
  void comparedWithLast(const std::vector<bool>& same_places) { same_places_ = &same_places; }

  // The entry stored for the member at `position` of the previous link, if
  // it is the one this member would store: the same key pack and profile.
  bool holds(std::size_t position, const client::LPLMember& member) const;

  // The entry the member at `position` of the current link is stored as,
  // made from that member, which must outlive the places (the links of a
  // walk outlive their playback).
  void played(std::size_t position, const ParticipantInfoUser& stored,
              const client::LPLMember& member);
  // The current link is played back: the places of `in`'s keyed members
  // carry over to the next link unless its past members removed entries,
  // which may have been among them.
  void linkPlayed(const client::LPLState& in);

 private:
  // Each stored entry with the member it was last made from, whose key-pack
  // hash and profile it holds: an entry gives its fields only as copies,
  // the member reads them in place. Kept by entry, not by place, as a
  // member at another place may have replaced the entry since.
  using Sources = std::unordered_map<const ParticipantInfoUser*, const client::LPLMember*>;

  struct Place {
    const Sources::value_type* entry = nullptr;
    // The member that made the entry when it was stored for this place.
    // While it is still the entry's source, the entry is what the member at
    // this place of the previous link would make.
    const client::LPLMember* source = nullptr;
  };

  Sources sources_;
  std::vector<Place> stored_;
  const std::vector<bool>* same_places_ = nullptr;
};

}  // namespace jexobase::lpl
