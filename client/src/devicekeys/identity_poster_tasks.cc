/*
 * Carries a token post and its outcome to the meeting app as tasks. Each constructor stores what
 * its Run later needs; Run logs a line, hands the stored value to the app and returns no follow-up
 * tasks. Only the post looks at whether the meeting has shut down.
 */
#include "devicekeys/identity_poster_tasks.h"

#include "api/i_jexo_meeting_app.h"
#include "runtime/message_version.h"

namespace jexobase {
namespace {

// The size of a stored payload without its version byte.
std::string payloadSize(std::vector<uint8_t> const& payload) {
  // Without the empty check, subtracting 1 from a size of 0 would wrap to a huge unsigned number;
  // a 65-byte payload logs as 64.
  return std::to_string(payload.empty() ? 0 : payload.size() - 1);
}

}  // namespace

PostISTTask::PostISTTask(IJexoMeetingApp* app, MeetingDesc const& meeting_desc,
                         MeetingParticipant const& participant, std::vector<uint8_t> const& token)
    : MeetingTask(app, meeting_desc, participant), payload_(prependLatestVersion(token)) {}

std::vector<std::unique_ptr<Task>> PostISTTask::Run(TaskInput const& input) {
  // Tested before logging, so a dropped post writes no line here.
  if (isMeetingShutDown(input)) {
    return {};
  }
  log_task(GetType(), input,
           "meeting_desc: " + meeting_desc_.printf_short() + ", author: " +
               participant_.printf_short() + ", size(bytes): " + payloadSize(payload_));
  meetingApp(input)->PostIST(participant_, payload_);
  return {};
}

OnIdentityAttestationPostResultTask::OnIdentityAttestationPostResultTask(
    IJexoMeetingApp* app, MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
    ErrorOrResult<IdentityAttestationPostResult, ErrorDesc> const& result)
    : MeetingTask(app, meeting_desc, participant), result_(result) {}

std::vector<std::unique_ptr<Task>> OnIdentityAttestationPostResultTask::Run(
    TaskInput const& input) {
  // get_error() is evaluated only when the result holds an error.
  log_task(GetType(), input,
           "meeting_desc: " + meeting_desc_.printf_short() + ": " +
               (result_.is_result() ? std::string("success")
                                    : "error: " + result_.get_error().printf()));
  meetingApp(input)->OnIdentityAttestationPostResultForMeeting(result_);
  return {};
}

}  // namespace jexobase
