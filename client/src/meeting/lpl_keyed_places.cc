#include "meeting/lpl_keyed_places.h"

#include "meeting/lpl_chain_links.h"

namespace jexobase::lpl {

bool KeyedPlaces::holds(std::size_t position, const client::LPLMember& member) const {
  if (position >= stored_.size() || stored_[position].entry == nullptr) return false;
  const Place& place = stored_[position];
  const client::LPLMember& source = *place.entry->second;
  if (&source == place.source && same_places_ != nullptr) {
    return position < same_places_->size() && (*same_places_)[position];
  }
  // A playback makes an entry from its key pack and profile alone: the
  // entry holds the hash and profile of the member that made it last.
  return sameKeyedMember(source, member);
}

void KeyedPlaces::played(std::size_t position, const ParticipantInfoUser& stored,
                         const client::LPLMember& member) {
  if (position >= stored_.size()) stored_.resize(position + 1);
  const auto source = sources_.insert_or_assign(&stored, &member).first;
  stored_[position] = Place{&*source, &member};
}

void KeyedPlaces::linkPlayed(const client::LPLState& in) {
  if (in.left_size() != 0 || in.kicked_size() != 0) {
    stored_.clear();
    // A removed entry's storage may hold a later one.
    sources_.clear();
  } else {
    stored_.resize(static_cast<std::size_t>(in.keyed_size()));
  }
  same_places_ = nullptr;
}

}  // namespace jexobase::lpl
