#include "meeting/lpl_keyed_places.h"

#include "meeting/lpl_resolved_key_packs.h"

namespace jexobase::lpl {

bool KeyedPlaces::holds(std::size_t position, const client::LPLMember& member) const {
  if (position >= stored_.size() || stored_[position] == nullptr) return false;
  const ParticipantInfoUser& stored = *stored_[position];
  if (stored.get_pkp_hash() != member.key_pack_hash()) return false;
  // A playback makes an entry from its key pack and profile alone.
  return sameProfile(stored.get_participant().profile, member.profile());
}

void KeyedPlaces::played(std::size_t position, const ParticipantInfoUser& stored) {
  if (position >= stored_.size()) stored_.resize(position + 1, nullptr);
  stored_[position] = &stored;
}

void KeyedPlaces::linkPlayed(const client::LPLState& in) {
  if (in.left_size() != 0 || in.kicked_size() != 0) {
    stored_.clear();
  } else {
    stored_.resize(static_cast<std::size_t>(in.keyed_size()));
  }
}

}  // namespace jexobase::lpl
