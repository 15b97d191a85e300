#include "meeting/lpl_state.h"

#include <stdexcept>

namespace jexobase::lpl {

void mergeParticipantUserWhole(ParticipantInfoUser& stored, ParticipantInfoUser const& entry) {
  stored = entry;
}

template <typename Key, typename KeyGetter>
UserCollection<Key, KeyGetter>::UserCollection(UserCollection const& other) : list_(other.list_) {
  rebuildIndex();
}

template <typename Key, typename KeyGetter>
UserCollection<Key, KeyGetter>& UserCollection<Key, KeyGetter>::operator=(
    UserCollection const& other) {
  if (this != &other) {
    list_ = other.list_;
    rebuildIndex();
  }
  return *this;
}

template <typename Key, typename KeyGetter>
void UserCollection<Key, KeyGetter>::insert_at_back(ParticipantInfoUser const& entry,
                                                    MergeFunction merge) {
  insert(entry, merge, list_.end());
}

template <typename Key, typename KeyGetter>
void UserCollection<Key, KeyGetter>::insert_at_front(ParticipantInfoUser const& entry,
                                                     MergeFunction merge) {
  insert(entry, merge, list_.begin());
}

template <typename Key, typename KeyGetter>
void UserCollection<Key, KeyGetter>::insert(ParticipantInfoUser const& entry, MergeFunction merge,
                                            iterator where) {
  Key key = key_of_(entry);
  auto found = index_.find(key);
  if (found != index_.end()) {
    merge(*found->second, entry);
    return;
  }
  auto position = list_.insert(where, entry);
  index_.emplace(std::move(key), position);
}

template <typename Key, typename KeyGetter>
void UserCollection<Key, KeyGetter>::remove(ParticipantInfoUser const& entry) {
  auto found = index_.find(key_of_(entry));
  if (found == index_.end()) return;
  list_.erase(found->second);
  index_.erase(found);
}

template <typename Key, typename KeyGetter>
typename UserCollection<Key, KeyGetter>::const_iterator UserCollection<Key, KeyGetter>::remove(
    const_iterator position) {
  index_.erase(key_of_(*position));
  return list_.erase(position);
}

template <typename Key, typename KeyGetter>
void UserCollection<Key, KeyGetter>::pop_front() {
  remove(list_.cbegin());
}

template <typename Key, typename KeyGetter>
void UserCollection<Key, KeyGetter>::pop_back() {
  remove(std::prev(list_.cend()));
}

template <typename Key, typename KeyGetter>
bool UserCollection<Key, KeyGetter>::is_failover(ParticipantInfoUser const& entry)
    const requires std::is_same_v<Key, MeetingParticipant::MapKey> {
  std::string const device = entry.get_device_public_key_hex();
  if (device.empty()) return false;
  std::uint64_t const unique_id = entry.get_participant().unique_id;
  for (auto const& stored : list_) {
    if (stored.get_participant().unique_id != unique_id &&
        stored.get_device_public_key_hex() == device) {
      return true;
    }
  }
  return false;
}

template <typename Key, typename KeyGetter>
ParticipantInfoUser const* UserCollection<Key, KeyGetter>::find(Key const& key) const {
  auto found = index_.find(key);
  return found == index_.end() ? nullptr : &*found->second;
}

template <typename Key, typename KeyGetter>
void UserCollection<Key, KeyGetter>::rebuildIndex() {
  index_.clear();
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    index_.emplace(key_of_(*it), it);
  }
}

template class UserCollection<MeetingParticipant::MapKey, MapKeyGetter>;
template class UserCollection<UserID, UIDGetter>;

std::uint64_t State::participant_size() const {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool State::existingParticipant(ParticipantInfoUser const&) const {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool State::isKeyed(ParticipantInfoUser const&) const {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool State::isLeft(ParticipantInfoUser const&) const {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool State::isKicked(ParticipantInfoUser const&) const {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void State::addKeyedParticipant(ParticipantInfoUser const&, UIDByParticipant*) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void State::removeParticipant(ParticipantInfoUser const&, UIDByParticipant*) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void State::removeLinkedTileFrameUsers(ParticipantInfoUser const&, UIDByParticipant*) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void State::kickParticipant(ParticipantInfoUser const&, UIDByParticipant*) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void State::removeParticipant(ParticipantInfoUser const&, ParticipantLeftReason,
                              UIDByParticipant*) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void State::reset_fails(std::int64_t) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

std::string State::printf() const {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

std::string StateToString(std::string const&, State const*) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase::lpl
