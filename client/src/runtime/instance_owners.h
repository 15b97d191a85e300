#pragma once

#include <cstddef>
#include <unordered_map>

#include "runtime/meeting_owner.h"
#include "runtime/shutdown_meeting_map_key.h"

namespace jexobase {

// The meeting object that joined each instance last. Not locked: each
// holder keeps it under the mutex that guards the marks it decides on, so
// that the test and the change of a mark are one step.
class InstanceOwners {
 public:
  // Records `owner` as the instance's owner, remembering the one it took the
  // instance from (the whole instance when none) for a join that fails.
  void Joined(ShutdownMeetingMapKey const& key, MeetingOwner owner) {
    Entry& entry = owners_[key];
    entry.taken_from = entry.current;
    entry.current = owner;
  }
  // Whether a call from `owner` may change the instance's marks: the whole
  // instance always may, a meeting object only while the instance is its.
  bool Owns(ShutdownMeetingMapKey const& key, MeetingOwner owner) const {
    if (owner.IsWholeInstance()) return true;
    const auto found = owners_.find(key);
    return found != owners_.end() && found->second.current == owner;
  }
  // Whether a join of the instance was recorded and not ended yet.
  bool IsJoined(ShutdownMeetingMapKey const& key) const { return owners_.count(key) != 0; }
  // `owner` has ended its part in the instance: no one owns it until the
  // next join when it was the owner (or the whole instance ended); one a
  // newer join took it from can no longer have it back.
  void Ended(ShutdownMeetingMapKey const& key, MeetingOwner owner) {
    const auto found = owners_.find(key);
    if (found == owners_.end()) return;
    if (owner.IsWholeInstance() || found->second.current == owner) {
      owners_.erase(found);
    } else if (found->second.taken_from == owner) {
      found->second.taken_from = MeetingOwner();
    }
  }
  // A join by `owner` failed: the instance goes back to the object it was
  // taken from while that one still runs, or to no one.
  void JoinFailed(ShutdownMeetingMapKey const& key, MeetingOwner owner) {
    const auto found = owners_.find(key);
    if (owner.IsWholeInstance() || found == owners_.end() || found->second.current != owner) return;
    if (found->second.taken_from.IsWholeInstance()) {
      owners_.erase(found);
      return;
    }
    found->second.current = found->second.taken_from;
    found->second.taken_from = MeetingOwner();
  }
  // How many instances have an owner.
  std::size_t Size() const { return owners_.size(); }

 private:
  struct Entry {
    MeetingOwner current;
    MeetingOwner taken_from;
  };
  std::unordered_map<ShutdownMeetingMapKey, Entry> owners_;
};

}  // namespace jexobase
