#pragma once

#include "api/i_jexo_meeting_app.h"
#include "runtime/manager.h"
#include "runtime/meeting_owner.h"

namespace jexobase::testing {

// The meeting object a host holds for `app`, for a test that drives a
// meeting's parts without one: the app's work reaches the host while this
// lives, and its end is the host's release of that object.
class HeldMeetingObject {
 public:
  HeldMeetingObject(Manager& manager, IJexoMeetingApp& app)
      : manager_(manager), owner_(MeetingOwner::Next(&app)) {
    manager_.MeetingMade(owner_);
  }
  ~HeldMeetingObject() { manager_.ReleaseMeetingApp(owner_); }
  HeldMeetingObject(const HeldMeetingObject&) = delete;
  HeldMeetingObject& operator=(const HeldMeetingObject&) = delete;

  MeetingOwner Owner() const { return owner_; }

 private:
  Manager& manager_;
  const MeetingOwner owner_;
};

}  // namespace jexobase::testing
