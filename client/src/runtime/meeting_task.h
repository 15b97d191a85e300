#pragma once

#include <string>
#include <utility>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "runtime/host_call.h"
#include "runtime/shutdown_meetings.h"
#include "runtime/task.h"

namespace jexobase {

class IJexoMeetingApp;

// A task that belongs to one meeting of the meeting host app. Its meeting and
// the library user's own participant in it name the meeting instance that
// the host task queue tests against its shut-down meetings.
class MeetingTask : public Task {
 public:
  // The app is not owned.
  MeetingTask(IJexoMeetingApp* app, MeetingDesc const& meeting_desc,
              MeetingParticipant const& participant);
  ~MeetingTask() override;

  std::string GetType() const override;

  MeetingDesc GetMeetingDesc() const { return meeting_desc_; }
  MeetingParticipant GetMeetingParticipant() const { return participant_; }
  // The app of the meeting that made the task: its life is the one the
  // task's calls pass.
  IJexoMeetingApp const* App() const { return app_; }

  // Whether the input's shut-down set holds this task's meeting.
  bool isMeetingShutDown(TaskInput const& input) const;
  // Throws JexoAppMeetingShutdownException naming op when it does.
  void thrownOnMeetingShutDown(TaskInput const& input, std::string const& op) const;
  // Set by the queue as it takes the task: the gate of its meeting's life.
  void SetLife(ShutdownMeetings::LifeGate life) { life_ = std::move(life); }
  bool IsOfLife(ShutdownMeetings::LifeGate const& life) const { return life_ == life; }

 protected:
  // One call into the meeting's host object, through the gate of its
  // meeting's life and then that of the object that runs the meeting, as
  // every other host call of a task: once the object's gate has closed it
  // throws the cut-off, which ends the task. Once the leave of the task's
  // meeting has ended its life (it may have returned on another thread
  // while the task made an earlier host call) it throws
  // JexoAppMeetingShutdownException, the leave's own end of the task; a
  // leave that ends it while the call runs waits for the call.
  // Throws InternalError when the task was made without an app.
  HostCall<IJexoMeetingApp> meetingApp(TaskInput const& input) const;
  // The pass of the task's meeting's life, for a host call of the task
  // that is not into the meeting's host object; none for a task the queue
  // never took (run at once on the main thread). Throws
  // JexoAppMeetingShutdownException once the leave ended that life.
  std::optional<HostGate::Pass> enterLife() const;

  IJexoMeetingApp* app_;
  MeetingDesc meeting_desc_;
  MeetingParticipant participant_;

 private:
  ShutdownMeetings::LifeGate life_;
};

}  // namespace jexobase
