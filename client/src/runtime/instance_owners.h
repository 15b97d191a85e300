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
  // Records `owner` as the instance's owner; answers the one it replaces
  // (the whole instance when none).
  MeetingOwner Joined(ShutdownMeetingMapKey const& key, MeetingOwner owner) {
    MeetingOwner& current = owners_[key];
    const MeetingOwner replaced = current;
    current = owner;
    return replaced;
  }
  // Whether a call from `owner` may change the instance's marks: the whole
  // instance always may, a meeting object only while the instance is its.
  bool Owns(ShutdownMeetingMapKey const& key, MeetingOwner owner) const {
    if (owner.IsWholeInstance()) return true;
    const auto found = owners_.find(key);
    return found != owners_.end() && found->second == owner;
  }
  // Whether a join of the instance was recorded and not ended yet.
  bool IsJoined(ShutdownMeetingMapKey const& key) const { return owners_.count(key) != 0; }
  // The instance's owner has ended it: no one owns it until the next join.
  void Ended(ShutdownMeetingMapKey const& key) { owners_.erase(key); }
  // How many instances have an owner.
  std::size_t Size() const { return owners_.size(); }

 private:
  std::unordered_map<ShutdownMeetingMapKey, MeetingOwner> owners_;
};

}  // namespace jexobase
