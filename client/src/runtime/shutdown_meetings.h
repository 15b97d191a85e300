#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "core/host_gate.h"
#include "runtime/instance_owners.h"
#include "runtime/meeting_owner.h"
#include "runtime/shutdown_meeting_map_key.h"

namespace jexobase {

class IClock;

// The meeting instances the library has left: tasks of these meetings no
// longer reach the host. Safe from any thread.
class ShutdownMeetings {
 public:
  // What every host call of one life of a meeting instance (its tasks' and
  // its events') passes, as well as the gate of the object that runs the
  // meeting. It ends once, for good, when that life is left: a call that
  // passed it before is waited for (AwaitCallsElsewhere), and none passes
  // it after, so that no test of a flag leaves a window between the test
  // and the call.
  using LifeGate = std::shared_ptr<HostGate>;

  // Each change below comes from `owner`; one from a meeting object that no
  // longer owns the instance (a newer one joined it) changes nothing.

  // Remembers the meeting as shut down; no change when it already is.
  void ShutdownMeeting(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                       MeetingOwner owner = {});
  // Forgets the meeting again (it was joined anew, by `owner`); no change
  // when absent. The next life gets a new gate.
  void JoinMeeting(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                   MeetingOwner owner = {});
  // The meeting's leave is done: ends the gate of its life, which stays
  // with those that hold it, and forgets the meeting. Answers the gate
  // ended (null when none was handed out), for the leave to wait for.
  LifeGate EndMeeting(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                      MeetingOwner owner = {});
  // The host let go of the meeting while its threads may still run: marks
  // it shut down and ends the gate of its life, both kept (tasks made from
  // now on get the ended gate) until EndMeeting. Answers the gate ended.
  LifeGate ReleaseMeeting(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                          MeetingOwner owner = {});
  // The gate of the meeting's present life, for a task or an event to
  // keep: it still turns the call away once the set has forgotten the
  // meeting. Kept only while the instance is joined or marked shut down,
  // for what ends it: a gate handed out for any other instance (one whose
  // leave already ended it, say) is its holder's alone, so that nothing
  // kept for an instance outlives its meeting.
  LifeGate Life(MeetingDesc const& meeting_desc, MeetingParticipant const& participant);
  // The gate of `owner`'s own life of the instance: the present one while
  // the instance is its, else the one a newer join took it from (null when
  // it has none).
  LifeGate LifeOf(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                  MeetingOwner owner);
  // Whether `owner` joined the instance last (the whole instance always).
  bool Owns(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
            MeetingOwner owner) const;
  bool IsMeetingShutdown(MeetingDesc const& meeting_desc,
                         MeetingParticipant const& participant) const;
  std::size_t Size() const;
  // How many life gates it keeps: the instances' present ones and those a
  // newer join superseded.
  std::size_t LifeCount() const;

  // Waits, within HostGate::kCloseWait, for the host calls that passed
  // `ended` (EndMeeting's or ReleaseMeeting's answer) and are still under
  // way on other threads; never for those of the calling thread (a leave
  // asked from inside one of them). False when one still runs at the bound
  // (it may wait for this thread): it is left to finish. No library mutex
  // may be held.
  static bool AwaitCallsElsewhere(LifeGate const& ended);
  // The clock AwaitCallsElsewhere's bound runs on from now on, for a test
  // that lets the bound run out on a clock of its own; null restores the
  // library's own (g_systemClock).
  static void SetCallsElsewhereClockForTests(IClock* clock);

 private:
  // The gate of the instance's present life, made when it has none yet;
  // mutex_ held.
  LifeGate& lifeLocked(ShutdownMeetingMapKey const& key);
  // Ends the gate of `owner`'s superseded life (forgetting it for an end);
  // null when it has none. mutex_ held.
  LifeGate endSupersededLocked(MeetingOwner owner, bool forget);

  mutable std::mutex mutex_;
  std::set<ShutdownMeetingMapKey> meetings_;
  // The gates handed out, one per instance, until it is forgotten.
  std::map<ShutdownMeetingMapKey, LifeGate> lives_;
  InstanceOwners owners_;
  // The gate of a life a newer join took the instance from, while its
  // meeting object still runs: only that object's release or end ends it.
  std::map<MeetingOwner, LifeGate> superseded_;
};

}  // namespace jexobase
