#include "api/meeting_participant.h"

#include <boost/container_hash/hash.hpp>

std::size_t std::hash<jexobase::MeetingParticipant::MapKey>::operator()(
    jexobase::MeetingParticipant::MapKey const& key) const noexcept {
  std::size_t seed = 0;
  boost::hash_combine(seed,
                      boost::hash_range(key.meeting_user_id.begin(), key.meeting_user_id.end()));
  boost::hash_combine(seed, key.unique_id);
  return seed;
}
