/*
 * Holds the participant lists of a meeting state and the moves between them: a participant goes
 * from keyed to left on departure, back to keyed on return, or to kicked when removed by the host.
 * Each list pairs a linked list, which keeps the order, with an index of iterators into it, so
 * both must change together. Keyed and left entries are found by participant key, kicked ones by
 * user id. The left list is bounded while its running count goes on, and the failure record and
 * text dumps sit beside the lists.
 */
#include "meeting/lpl_state.h"

#include <iterator>
#include <string>
#include <vector>

#include "core/hex.h"

namespace jexobase::lpl {
namespace {

// An entry without a device key names no device.
bool sameDevice(ParticipantInfoUser const& a, ParticipantInfoUser const& b) {
  std::string const device = a.get_device_public_key_hex();
  return !device.empty() && device == b.get_device_public_key_hex();
}

void recordUID(ParticipantInfoUser const& user, State::UIDByParticipant* uid_by_participant) {
  if (uid_by_participant != nullptr) {
    (*uid_by_participant)[user.ToMapKey()] = user.get_uid();
  }
}

// At most 51 entries, then a line saying how many were left out.
constexpr std::size_t kPrintedUsers = 51;

}  // namespace

// Replaces every field of the stored entry. The index stays right because insert merges only
// entries whose keys are equal.
void mergeParticipantUserWhole(ParticipantInfoUser& stored, ParticipantInfoUser const& entry) {
  stored = entry;
}

// The index holds iterators into its own list, so a copied index would point into the other
// collection's nodes; it is built anew instead.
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
ParticipantInfoUser const& UserCollection<Key, KeyGetter>::insert_at_back(
    ParticipantInfoUser const& entry, MergeFunction merge) {
  return insert(entry, merge, list_.end());
}

template <typename Key, typename KeyGetter>
ParticipantInfoUser const& UserCollection<Key, KeyGetter>::insert_at_front(
    ParticipantInfoUser const& entry, MergeFunction merge) {
  return insert(entry, merge, list_.begin());
}

// A known key is merged where it stands, whatever `where` says, so inserting again never reorders
// the list. A caller that wants the entry moved removes it first, as removeParticipant does with
// left.
template <typename Key, typename KeyGetter>
ParticipantInfoUser const& UserCollection<Key, KeyGetter>::insert(ParticipantInfoUser const& entry,
                                                                  MergeFunction merge,
                                                                  iterator where) {
  Key key = key_of_(entry);
  auto found = index_.find(key);
  if (found != index_.end()) {
    merge(*found->second, entry);
    return *found->second;
  }
  auto position = list_.insert(where, entry);
  // List iterators survive insertions and the erasure of other nodes, which lets the index keep
  // them.
  index_.emplace(std::move(key), position);
  return *position;
}

template <typename Key, typename KeyGetter>
void UserCollection<Key, KeyGetter>::remove(ParticipantInfoUser const& entry) {
  // Making the key costs more than the lookup: an empty list needs neither.
  if (index_.empty()) return;
  auto found = index_.find(key_of_(entry));
  if (found == index_.end()) return;
  list_.erase(found->second);
  index_.erase(found);
}

template <typename Key, typename KeyGetter>
typename UserCollection<Key, KeyGetter>::const_iterator UserCollection<Key, KeyGetter>::remove(
    const_iterator position) {
  // The key is read from the entry, so the index entry goes before the node is erased. The
  // returned iterator lets a caller go on through the list.
  index_.erase(key_of_(*position));
  return list_.erase(position);
}

// The list must not be empty, since remove reads the entry at the given position; the same holds
// for pop_back.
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
  std::uint64_t const unique_id = entry.get_participant().unique_id;
  for (auto const& stored : list_) {
    // The same unique_id is the participant itself, not another one on its device, so it is passed
    // over.
    if (stored.get_participant().unique_id != unique_id && sameDevice(stored, entry)) {
      return true;
    }
  }
  return false;
}

// The pointer holds until that entry is removed, but a later insert under the same key changes
// what it shows.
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

// The member bodies live in this source file, so a collection with another key type needs its own
// line here to link.
template class UserCollection<MeetingParticipant::MapKey, MapKeyGetter>;
template class UserCollection<UserID, UIDGetter>;

std::uint64_t State::participant_size() const {
  return static_cast<std::uint64_t>(keyed.size()) + left.size() + kicked.size();
}

// A participant's own entry in left does not count, as is_failover skips equal unique ids; only a
// different participant on the same device does.
bool State::existingParticipant(ParticipantInfoUser const& user) const {
  return isKeyed(user) || keyed.is_failover(user) || left.is_failover(user);
}

bool State::isKeyed(ParticipantInfoUser const& user) const {
  return keyed.contains(user.ToMapKey());
}

bool State::isLeft(ParticipantInfoUser const& user) const { return left.contains(user.ToMapKey()); }

std::string State::keyedPackHash(ParticipantInfoUser const& user) const {
  ParticipantInfoUser const* entry = keyed.find(user.ToMapKey());
  return entry != nullptr ? entry->get_pkp_hash() : user.get_pkp_hash();
}

bool State::isKicked(ParticipantInfoUser const& user) const {
  return kicked.contains(user.get_uid());
}

// Coming back does not lower left_count: a participant who leaves, returns and leaves again is
// counted twice, because the second departure finds no entry in left.
ParticipantInfoUser const& State::addKeyedParticipant(ParticipantInfoUser const& user,
                                                      UIDByParticipant* uid_by_participant) {
  ParticipantInfoUser const& stored = keyed.insert_at_back(user, mergeParticipantUserWhole);
  left.remove(user);
  recordUID(user, uid_by_participant);
  return stored;
}

ParticipantInfoUser State::removeParticipant(ParticipantInfoUser const& user,
                                             UIDByParticipant* uid_by_participant) {
  // The copy takes the changes below and stays valid when `user` refers to an entry that is erased
  // on the way.
  ParticipantInfoUser u = user;
  ParticipantInfoUser const* known = keyed.find(u.ToMapKey());
  if (known == nullptr) known = left.find(u.ToMapKey());
  // A stored device key replaces the one passed in, since the same-device comparisons here and
  // later is_failover calls on left depend on it.
  if (known != nullptr && !known->get_device_public_key_hex().empty()) {
    u.set_device_public_key_hex(known->get_device_public_key_hex());
  }
  if (isKeyed(u)) {
    // Linked entries go first, while this one is still keyed: each then finds it on the same
    // device and is marked as hideable. Once they are gone, they no longer cause this one to be
    // marked in the loop below.
    removeLinkedTileFrameUsers(u, uid_by_participant);
    keyed.remove(u);
    for (auto const& other : keyed) {
      if (sameDevice(other, u)) {
        u.SetCanBeHidden(true);
        break;
      }
    }
  }
  ParticipantInfoUser const* earlier = left.find(u.ToMapKey());
  // Noted before the removal, which leaves `earlier` dangling. A repeated departure moves the
  // entry to the back and keeps an earlier hideable mark, but is not counted again.
  bool const left_before = earlier != nullptr;
  if (left_before && earlier->CanBeHidden()) {
    u.SetCanBeHidden(true);
  }
  left.remove(u);
  left.insert_at_back(u, mergeParticipantUserWhole);
  if (!left_before) {
    ++left_count;
    // The oldest departure is pushed off, so left_count can exceed left.size(): with a capacity of
    // 100, the 101st departure leaves 100 entries and a count of 101.
    if (left.size() > capacity) {
      left.pop_front();
    }
  }
  recordUID(u, uid_by_participant);
  return u;
}

void State::removeLinkedTileFrameUsers(ParticipantInfoUser const& user,
                                       UIDByParticipant* uid_by_participant) {
  if (!user.get_participant().profile.IsJRWithTileFrame()) return;
  // Gathered as copies first, because removeParticipant erases from keyed and would invalidate the
  // iterator of a loop over it. The profile test above admits no entry that links others, so the
  // recursion ends after one level.
  std::vector<ParticipantInfoUser> framing;
  for (auto const& entry : keyed) {
    ParticipantProfile const profile = entry.get_participant().profile;
    if (sameDevice(entry, user) && profile.IsTileFrame() && !profile.IsJRWithTileFrame()) {
      framing.push_back(entry);
    }
  }
  for (auto const& entry : framing) {
    removeParticipant(entry, uid_by_participant);
  }
}

void State::kickParticipant(ParticipantInfoUser const& user, UIDByParticipant* uid_by_participant) {
  // Only the entry under this participant's key leaves the two lists, while isKicked afterwards
  // answers for the whole user id.
  keyed.remove(user);
  left.remove(user);
  // Kept by user id and never pushed off: the list is the only record a
  // device that restarted, or joined after, has of a kick, and a kick
  // dropped from it would let the user back in wherever such a device
  // leads. It grows by one entry per user the host kicked.
  if (!isKicked(user)) {
    kicked.insert_at_front(user, mergeParticipantUserWhole);
    ++kicked_count;
  }
  recordUID(user, uid_by_participant);
}

void State::removeParticipant(ParticipantInfoUser const& user, ParticipantLeftReason reason,
                              UIDByParticipant* uid_by_participant) {
  if (reason == ParticipantLeftReason_Removed) {
    kickParticipant(user, uid_by_participant);
  } else {
    removeParticipant(user, uid_by_participant);
  }
}

void State::record_fail(std::string const& msg, HeartbeatFailureServerReason reason) {
  hb_fails += 1;
  hb_last_fail_msg = msg;
  // The count and the last message go on past this limit; the joined text and the reasons stop
  // together, so the text cannot grow without bound during a long failure.
  if (hb_fail_reasons.size() >= kKeptFailures) return;
  hb_fail_msg += msg;
  hb_fail_reasons.push_back(reason);
}

void State::reset_fails(std::int64_t now) {
  hb_fails = 0;
  hb_fail_msg.clear();
  hb_last_fail_msg.clear();
  hb_fail_reasons.clear();
  leader_change_failed = false;
  hb_fails_reset_time = now;
}

std::string State::printf() const {
  return "t=" + std::to_string(t) + " v=" + std::to_string(v) +
         " mk_seqno=" + std::to_string(mk_seqno) + " keyed=" + std::to_string(keyed.size()) +
         " left=" + std::to_string(left.size()) + " kicked=" + std::to_string(kicked.size());
}

std::string StateToString(std::string const& prefix, State const* state) {
  if (state == nullptr) {
    return prefix + "  <nullptr>\n";
  }
  std::string out;
  auto line = [&out, &prefix](std::string const& text) { out += prefix + text + "\n"; };
  line("  t:           " + std::to_string(state->t));
  line("  v:           " + std::to_string(state->v));
  line("  mk_seqno:    " + hexEncodeIntWithPrefix(state->mk_seqno));
  line("  is_locked:   " + std::to_string(state->is_locked ? 1 : 0));
  line("  hb_fails:    " + std::to_string(state->hb_fails));
  line("  hb_fail_msg: " + state->hb_fail_msg);
  line("  hb_last_fail_msg: " + state->hb_last_fail_msg);
  line("  total_left: " + std::to_string(state->left_count));
  line("  total_kicked: " + std::to_string(state->kicked_count));
  line("  keyed:");
  printUsers(out, prefix, state->keyed, kPrintedUsers);
  line("  left: (" + std::to_string(state->left_count) + " total)");
  printUsers(out, prefix, state->left, kPrintedUsers);
  line("  kicked: (" + std::to_string(state->kicked_count) + " total)");
  // Passing the list's own size prints every kicked user, unlike the two lists above, which are
  // cut at kPrintedUsers.
  printUsers(out, prefix, state->kicked, state->kicked.size());
  return out;
}

}  // namespace jexobase::lpl
