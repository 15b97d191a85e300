#pragma once

#include <functional>

#include "api/meeting_participant.h"

namespace jexobase {

// Test builds let a test act at the moment a meeting's list judges whether
// a key-pack mapping's author is refused for good (on the meeting's worker,
// under the list's lock), to land a take-down from a second host thread
// there. Other builds
// keep nothing and call nothing.
class AdmissionCheckHook {
 public:
  // Arms `act` for the next check of `who` on any thread, once, in place of
  // one still armed.
  static void Arm(const MeetingParticipant& who, std::function<void()> act);
  static void Disarm();
  // The list is at a check of `who`.
  static void Reached(const MeetingParticipant& who);
};

}  // namespace jexobase
