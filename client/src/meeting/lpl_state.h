#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "api/meeting_participant.h"
#include "api/participant_info_user.h"
#include "api/participant_left_reason.h"
#include "api/user_id.h"
#include "core/heartbeat_failure_server_reason.h"

namespace jexobase::lpl {

// The key of an entry in a collection of participants: its attendance.
struct MapKeyGetter {
  MeetingParticipant::MapKey operator()(ParticipantInfoUser const& user) const {
    return user.ToMapKey();
  }
};

// The key of an entry in a collection of users: every attendance of a user
// shares it.
struct UIDGetter {
  UserID operator()(ParticipantInfoUser const& user) const { return user.get_uid(); }
};

// Updates a stored entry in place from a newer one with the same key.
using MergeFunction = void (*)(ParticipantInfoUser& stored, ParticipantInfoUser const& entry);

// The merge of every insertion into a list state: the newer entry replaces
// the stored one whole.
void mergeParticipantUserWhole(ParticipantInfoUser& stored, ParticipantInfoUser const& entry);

// An insertion-ordered list of participant-list entries with at most one
// entry per key, found by key in constant time.
template <typename Key, typename KeyGetter>
class UserCollection {
 public:
  using List = std::list<ParticipantInfoUser>;
  using const_iterator = List::const_iterator;

  UserCollection() = default;
  // Copies the list in order and indexes the copy.
  UserCollection(UserCollection const& other);
  UserCollection& operator=(UserCollection const& other);
  // Moving a list keeps its positions valid, so the index moves with it.
  UserCollection(UserCollection&&) noexcept = default;
  UserCollection& operator=(UserCollection&&) noexcept = default;
  ~UserCollection() = default;

  // A known key is merged in place; a new one is appended at the back, or
  // put at the front. The stored entry stays where it is until removed.
  ParticipantInfoUser const& insert_at_back(ParticipantInfoUser const& entry, MergeFunction merge);
  ParticipantInfoUser const& insert_at_front(ParticipantInfoUser const& entry, MergeFunction merge);
  // Removes the entry stored under the entry's key, if any.
  void remove(ParticipantInfoUser const& entry);
  // Removes the entry at a position and returns the one after it.
  const_iterator remove(const_iterator position);
  // The collection must not be empty.
  void pop_front();
  void pop_back();

  // The same device, found by its public key, is stored under another
  // attendance number: it has rejoined. Entries without a device key
  // identify no device and never match.
  bool is_failover(ParticipantInfoUser const& entry)
      const requires std::is_same_v<Key, MeetingParticipant::MapKey>;

  bool contains(Key const& key) const { return index_.count(key) != 0; }
  // The entry under key, or null.
  ParticipantInfoUser const* find(Key const& key) const;
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  const_iterator begin() const { return list_.cbegin(); }
  const_iterator end() const { return list_.cend(); }

 private:
  using iterator = List::iterator;

  ParticipantInfoUser const& insert(ParticipantInfoUser const& entry, MergeFunction merge,
                                    iterator where);
  void rebuildIndex();

  KeyGetter key_of_;
  std::unordered_map<Key, iterator> index_;
  List list_;
};

using ParticipantCollection = UserCollection<MeetingParticipant::MapKey, MapKeyGetter>;
using UIDCollection = UserCollection<UserID, UIDGetter>;

extern template class UserCollection<MeetingParticipant::MapKey, MapKeyGetter>;
extern template class UserCollection<UserID, UIDGetter>;

// The leader participant list of a meeting as one value: counters, the
// keyed, left and kicked participants and the bookkeeping of heartbeat
// failures. It has no lock; its owner guards it.
struct State {
  // The runner's user id of every participant a state operation handled.
  using UIDByParticipant = std::unordered_map<MeetingParticipant::MapKey, UserID>;

  static constexpr std::uint32_t kDefaultCapacity = 500;
  // How many failures since the last reset keep their text and reason: a
  // give-up needs ten, and a leader refused at every pass must not make the
  // record grow for as long as it keeps the follower from giving up.
  static constexpr std::size_t kKeptFailures = 20;

  // Keyed, left and kicked entries together.
  std::uint64_t participant_size() const;
  // Keyed, or its device rejoined under another attendance that is keyed or
  // left.
  bool existingParticipant(ParticipantInfoUser const& user) const;
  bool isKeyed(ParticipantInfoUser const& user) const;
  bool isLeft(ParticipantInfoUser const& user) const;
  // Any attendance of a kicked user.
  bool isKicked(ParticipantInfoUser const& user) const;
  // The key pack hash of the user's keyed entry, else the user's own.
  std::string keyedPackHash(ParticipantInfoUser const& user) const;

  // Each of these records the user's id in uid_by_participant when that is
  // not null. The stored keyed entry stays where it is until removed.
  ParticipantInfoUser const& addKeyedParticipant(ParticipantInfoUser const& user,
                                                 UIDByParticipant* uid_by_participant);
  // A departure: the user moves, or is recorded, at the back of left, and
  // is returned as recorded. A member this list keyed, or recorded as
  // left, departs under the device key that entry holds, whatever key the
  // departure names: the key its key pack bound is the one its device may
  // come back with.
  ParticipantInfoUser removeParticipant(ParticipantInfoUser const& user,
                                        UIDByParticipant* uid_by_participant);
  // A room system that frames its camera takes its framing participants
  // along when it leaves.
  void removeLinkedTileFrameUsers(ParticipantInfoUser const& user,
                                  UIDByParticipant* uid_by_participant);
  void kickParticipant(ParticipantInfoUser const& user, UIDByParticipant* uid_by_participant);
  // Removed by the host (reason 0) is a kick; any other reason a departure.
  void removeParticipant(ParticipantInfoUser const& user, ParticipantLeftReason reason,
                         UIDByParticipant* uid_by_participant);

  // Counts a failure; the first kKeptFailures since the last reset keep
  // their text and reason, and the last one its text.
  void record_fail(std::string const& msg, HeartbeatFailureServerReason reason);
  // Clears the failure bookkeeping; `now` is UTC nanoseconds.
  void reset_fails(std::int64_t now);
  std::string printf() const;

  // Heartbeat counter.
  std::uint32_t t = 0;
  // Whether t is the counter of a heartbeat applied or signed here: a fresh
  // state has none that a heartbeat could be ahead of.
  bool has_t = false;
  // List version.
  std::uint32_t v = 0;
  // The meeting key generation the list belongs to.
  std::uint32_t mk_seqno = 0;
  // Oldest first.
  ParticipantCollection keyed;
  // Oldest first.
  ParticipantCollection left;
  // Newest first.
  UIDCollection kicked;
  std::int32_t hb_fails = 0;
  // The messages of the kept failures since the last reset, run together.
  std::string hb_fail_msg;
  std::string hb_last_fail_msg;
  // The reasons of the kept failures, oldest first.
  std::vector<HeartbeatFailureServerReason> hb_fail_reasons;
  // The clock's monotonic reading, in nanoseconds.
  std::int64_t hb_fails_reset_time = 0;
  bool leader_change_failed = false;
  // Every participant that ever entered left, and every user that ever
  // entered kicked.
  std::uint32_t left_count = 0;
  std::uint32_t kicked_count = 0;
  bool is_locked = false;
  // The bound of left; kicked has none.
  std::uint32_t capacity = kDefaultCapacity;
};

// A state report for the log: one line per field and per entry, each line
// begun with `prefix`; the keyed and left lists are cut after 51 entries.
std::string StateToString(std::string const& prefix, State const* state);

// Appends one line per entry of `users` (prefix, four blanks, the entry's
// short form); after `limit` entries one line says how many were left out.
template <typename Users>
void printUsers(std::string& out, std::string const& prefix, Users const& users,
                std::size_t limit) {
  std::size_t printed = 0;
  for (auto const& user : users) {
    if (printed == limit) {
      out += prefix + "        ... omitting " + std::to_string(users.size() - printed) +
             " remaining users\n";
      return;
    }
    out += prefix + "    " + user.printf_short() + "\n";
    ++printed;
  }
}

}  // namespace jexobase::lpl
