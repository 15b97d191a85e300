#include "runtime/meeting_task.h"

#include <optional>
#include <utility>

#include "core/jexo_app_meeting_shutdown_exception.h"
#include "runtime/host_app_required.h"
#include "runtime/shutdown_meetings.h"
#include "runtime/task_input.h"

namespace jexobase {

MeetingTask::MeetingTask(IJexoMeetingApp* app, MeetingDesc const& meeting_desc,
                         MeetingParticipant const& participant)
    : app_(app), meeting_desc_(meeting_desc), participant_(participant) {}

MeetingTask::~MeetingTask() = default;

std::string MeetingTask::GetType() const { return "MeetingTask"; }

bool MeetingTask::isMeetingShutDown(TaskInput const& input) const {
  return input.shutdown_meetings != nullptr &&
         input.shutdown_meetings->IsMeetingShutdown(meeting_desc_, participant_);
}

void MeetingTask::thrownOnMeetingShutDown(TaskInput const& input, std::string const& op) const {
  if (isMeetingShutDown(input)) {
    throw JexoAppMeetingShutdownException(op);
  }
}

std::optional<HostGate::Pass> MeetingTask::enterLife() const {
  std::optional<HostGate::Pass> life;
  if (life_) {
    life.emplace(life_->Enter());
    if (!*life) throw JexoAppMeetingShutdownException(GetType());
  }
  return life;
}

HostCall<IJexoMeetingApp> MeetingTask::meetingApp(TaskInput const& input) const {
  return hostAppRequired(input.MeetingInstanceApp(app_, enterLife()), GetType(), "meeting app");
}

}  // namespace jexobase
