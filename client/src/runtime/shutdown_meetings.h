#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "core/host_gate.h"
#include "core/take_down_budget.h"
#include "runtime/instance_owners.h"
#include "runtime/meeting_owner.h"
#include "runtime/shutdown_meeting_map_key.h"

namespace jexobase {

class IClock;

// The meeting instances the library has left: tasks of these meetings no
// longer reach the host. Safe from any thread.
class ShutdownMeetings {
 public:
  // What every host call of one life of a meeting object in an instance
  // (its tasks' and its events') passes, as well as the gate of the object
  // that runs the meeting. It ends once, for good, when that life is left
  // or its app let go of: a call that passed it before is waited for
  // (AwaitCallsElsewhere), and none passes it after, so that no test of a
  // flag leaves a window between the test and the call.
  using LifeGate = std::shared_ptr<HostGate>;
  // The gates one end or release ended, for AwaitCallsElsewhere.
  using EndedLives = std::vector<LifeGate>;

  // Each change below comes from `owner`; one from a meeting object that no
  // longer owns the instance (a newer one joined it) leaves the instance's
  // marks alone and ends only that object's own life.

  // Remembers the meeting as shut down; no change when it already is.
  void ShutdownMeeting(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                       MeetingOwner owner = {});
  // Forgets the meeting again (it was joined anew, by `owner`); no change
  // when absent. The owner's meeting object gets a life of its own in the
  // instance, which takes over the open one its app's work already holds;
  // for the whole instance, every app's work there gets a new one.
  void JoinMeeting(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                   MeetingOwner owner = {});
  // The meeting's leave is done: ends the gate of its life, which stays
  // with those that hold it, and forgets the meeting and that life.
  // Answers the gates ended, for the leave to wait for.
  EndedLives EndMeeting(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                        MeetingOwner owner = {});
  // `owner`'s join failed part way: the instance goes back to the meeting
  // object it took it from, if that one still runs (see EndMeeting for the
  // lives the failed one made).
  void JoinFailed(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                  MeetingOwner owner);
  // The host let go of the meeting while its threads may still run: marks
  // it shut down and ends the gate of its life, both kept (tasks and events
  // its app's work makes from now on get the ended gate) until EndMeeting.
  // Answers the gates ended.
  EndedLives ReleaseMeeting(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                            MeetingOwner owner = {});
  // A meeting object of `owner`'s app was made: work of that app may open
  // a life until the host lets go of the object (ReleaseApp).
  void MeetingMade(MeetingOwner owner);
  // The host let go of `owner`'s meeting object, joined or not, and may
  // free its app once this returns (unless another object of that app is
  // still held): ends, and forgets, the lives of the app's work that no
  // joined meeting object owns (an unjoined meeting's, or what came before
  // a join). Answers the gates ended, and those of the app an end ended
  // whose calls elsewhere it still waits for (see Awaited).
  EndedLives ReleaseApp(MeetingOwner owner);
  // The gate of the present life of the work of `app` (null: none named)
  // in the instance, for a task or an event to keep: that of the meeting
  // object of `app` that joined the instance last, whether or not a newer
  // object took the instance over since. It still turns the call away once
  // the set has forgotten the life. Kept only while something will end it
  // (the instance is joined or marked shut down, or `app` is named by a
  // meeting object the host still holds, whose release ends it): any other
  // is its holder's alone, so that nothing kept for an instance outlives
  // its meeting. Work of an app whose every meeting object the host let go
  // of comes late, and the app may be freed: its gate is ended, and nothing
  // is kept for it.
  LifeGate Life(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                const IJexoMeetingApp* app = nullptr);
  // The gate of `owner`'s own life of the instance, whether or not a newer
  // join took the instance over since (null when it has none).
  LifeGate LifeOf(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                  MeetingOwner owner);
  // The end that answered `ended` has waited for its calls elsewhere: a
  // release of their app no longer waits for them. Until then an end's
  // lives are kept for that release alone (LifeCount does not count them).
  void Awaited(EndedLives const& ended);
  // How many lives an end forgot still wait for their calls elsewhere.
  std::size_t AwaitedCount() const;
  // Whether `owner` joined the instance last (the whole instance always).
  bool Owns(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
            MeetingOwner owner) const;
  bool IsMeetingShutdown(MeetingDesc const& meeting_desc,
                         MeetingParticipant const& participant) const;
  std::size_t Size() const;
  // How many lives it keeps.
  std::size_t LifeCount() const;
  // How many instances have an owner (the lives older objects of an
  // instance keep count in LifeCount).
  std::size_t OwnerCount() const;
  // How many meeting objects were made and not let go of yet.
  std::size_t MadeCount() const;

  // Waits, within HostGate::kCloseWait for all of them, for the host calls
  // that passed `ended` (EndMeeting's or a release's answer) and are still
  // under way on other threads; never for those of the calling thread (a
  // leave asked from inside one of them). False when one still runs at the
  // bound (it may wait for this thread): it is left to finish. During a
  // take-down (`budget` set) the wait spends the take-down's one budget
  // instead, on its steady clock. No library mutex may be held.
  static bool AwaitCallsElsewhere(EndedLives const& ended, TakeDownBudget const* budget = nullptr);
  // The clock AwaitCallsElsewhere's bound runs on from now on, for a test
  // that lets the bound run out on a clock of its own; null restores the
  // library's own (g_systemClock).
  static void SetCallsElsewhereClockForTests(IClock* clock);

 private:
  // The work of one app in one instance.
  struct LifeKey {
    ShutdownMeetingMapKey instance;
    const IJexoMeetingApp* app;
    friend bool operator<(LifeKey const& a, LifeKey const& b) {
      if (a.instance < b.instance) return true;
      if (b.instance < a.instance) return false;
      return std::less<const IJexoMeetingApp*>()(a.app, b.app);
    }
  };
  // One life, and the meeting object whose it is (the whole instance: no
  // joined object's).
  struct OneLife {
    LifeGate gate;
    MeetingOwner owner;
  };
  // Ends the lives of `instance` that `owner` may end (its own; all of them
  // for the whole instance), forgetting them for an end. mutex_ held.
  EndedLives endLivesLocked(ShutdownMeetingMapKey const& instance, MeetingOwner owner, bool forget);

  mutable std::mutex mutex_;
  std::set<ShutdownMeetingMapKey> meetings_;
  // The lives handed out for each app's work in each instance, oldest
  // first, the present one last: an older one belongs to a meeting object
  // of the same app a newer join took the instance from, while that object
  // still runs; only its release or end ends it.
  std::map<LifeKey, std::vector<OneLife>> lives_;
  // The lives an end ended and forgot while it waits for their calls
  // elsewhere, by app: a release of the app as the end waits waits too.
  std::multimap<const IJexoMeetingApp*, LifeGate> awaited_;
  InstanceOwners owners_;
  // The meeting objects made and not let go of yet, by app.
  std::multimap<const IJexoMeetingApp*, MeetingOwner> made_;
};

}  // namespace jexobase
