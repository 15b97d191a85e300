/*
 * Runs the work a meeting queues for its host: posts to the bulletin board, notifications, an
 * error report and the leave itself. A task copies what it needs when it is built, so Run reads
 * only its own members and the TaskInput. Run makes one outward call, through meetingApp(input),
 * the host's common app object or the meeting adapter, and returns an empty list, so no task here
 * queues a follow-up. The board tasks store their payload already versioned, and the logging
 * helpers count on that when they print sizes.
 */
#include "meeting/meeting_tasks.h"

#include <optional>
#include <utility>

#include "api/i_app_common.h"
#include "api/i_jexo_meeting_app.h"
#include "core/internal_error.h"
#include "meeting/meeting_adapter.h"
#include "runtime/message_version.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {
namespace {

// The size of a stored payload without its version byte.
std::string payloadSize(std::vector<uint8_t> const& payload) {
  // The empty case needs its own branch because size() is unsigned: 0 - 1 would wrap to a huge
  // number. A stored payload of 33 bytes prints as 32.
  return std::to_string(payload.empty() ? 0 : payload.size() - 1);
}

// Builds a new item with the same author and category and leaves the caller's untouched. Apply it
// once per item: a second pass would add another version byte, and payloadSize takes off only one.
BulletinBoardItem withVersion(BulletinBoardItem const& item) {
  return BulletinBoardItem(item.author, item.category, prependLatestVersion(item.payload));
}

// Expects an item that went through withVersion; for a raw one the size would print one too low.
// The payload itself stays out of the log.
std::string itemDetails(MeetingDesc const& meeting_desc, BulletinBoardItem const& item) {
  return "meeting_desc_: " + meeting_desc.printf_short() +
         ", item author: " + item.author.printf_short() + ", item category: " + item.category +
         ", item size(bytes): " + payloadSize(item.payload);
}

}  // namespace

PostPKPTask::PostPKPTask(IJexoMeetingApp* app, MeetingDesc const& meeting_desc,
                         MeetingParticipant const& participant,
                         std::vector<uint8_t> const& key_pack)
    : MeetingTask(app, meeting_desc, participant), payload_(prependLatestVersion(key_pack)) {}

std::vector<std::unique_ptr<Task>> PostPKPTask::Run(TaskInput const& input) {
  // Tested before the log line, so a dropped post leaves no trace of having run.
  if (isMeetingShutDown(input)) {
    return {};
  }
  log_task(GetType(), input,
           "meeting_desc: " + meeting_desc_.printf_short() + ", author: " +
               participant_.printf_short() + ", size(bytes): " + payloadSize(payload_));
  // The payload goes out as stored, since the constructor already put the version in front.
  meetingApp(input)->PostPKP(participant_, payload_);
  return {};
}

BroadcastToBoardTask::BroadcastToBoardTask(IJexoMeetingApp* app, MeetingDesc const& meeting_desc,
                                           MeetingParticipant const& participant,
                                           BulletinBoardItem const& item)
    : MeetingTask(app, meeting_desc, participant), item_(withVersion(item)) {}

std::vector<std::unique_ptr<Task>> BroadcastToBoardTask::Run(TaskInput const& input) {
  if (isMeetingShutDown(input)) {
    return {};
  }
  log_task(GetType(), input, itemDetails(meeting_desc_, item_));
  meetingApp(input)->BroadcastToBoard(item_);
  return {};
}

PostToUserTask::PostToUserTask(IJexoMeetingApp* app, MeetingDesc const& meeting_desc,
                               MeetingParticipant const& participant, BulletinBoardItem const& item,
                               MeetingParticipant const& target)
    : MeetingTask(app, meeting_desc, participant), item_(withVersion(item)), target_(target) {}

std::vector<std::unique_ptr<Task>> PostToUserTask::Run(TaskInput const& input) {
  if (isMeetingShutDown(input)) {
    return {};
  }
  // The target is logged apart from the item because the item names only its author.
  log_task(GetType(), input,
           itemDetails(meeting_desc_, item_) + ", target: " + target_.printf_short());
  meetingApp(input)->PostToUser(item_, target_);
  return {};
}

std::vector<std::unique_ptr<Task>> OnLeaderSecurityCodeChangedTask::Run(TaskInput const& input) {
  log_task(GetType(), input, "meeting_desc: " + meeting_desc_.printf_short());
  meetingApp(input)->OnLeaderSecurityCodeChanged();
  return {};
}

// The generation comes in by reference but is copied, so the caller's variable may change or go
// away before Run.
OnKeyRotationTask::OnKeyRotationTask(IJexoMeetingApp* app, MeetingDesc const& meeting_desc,
                                     MeetingParticipant const& participant,
                                     unsigned int const& generation, std::uint64_t duration_ms)
    : MeetingTask(app, meeting_desc, participant),
      generation_(generation),
      duration_ms_(duration_ms) {}

std::vector<std::unique_ptr<Task>> OnKeyRotationTask::Run(TaskInput const& input) {
  log_task(
      GetType(), input,
      "meeting_desc: " + meeting_desc_.printf_short() + " gen: " + std::to_string(generation_));
  meetingApp(input)->OnKeyRotation(generation_, duration_ms_);
  return {};
}

OnMeetingErrorTask::OnMeetingErrorTask(IJexoMeetingApp* app, MeetingDesc const& meeting_desc,
                                       MeetingParticipant const& participant, ErrorDesc error)
    : MeetingTask(app, meeting_desc, participant), error_(std::move(error)) {}

std::vector<std::unique_ptr<Task>> OnMeetingErrorTask::Run(TaskInput const& input) {
  // Run at once on the main thread, the task passed no queue's test.
  if (isMeetingShutDown(input)) return {};
  const std::optional<HostGate::Pass> life = enterLife();
  if (const HostCall<IAppCommon> app = input.AppCommon()) app->OnJexobaseError(error_);
  return {};
}

// Tells the host only that a key is ready; no key material passes through this task.
std::vector<std::unique_ptr<Task>> OnMeetingKeyReadyTask::Run(TaskInput const& input) {
  log_task(GetType(), input, "meeting_desc: " + meeting_desc_.printf_short());
  meetingApp(input)->OnMeetingKeyReady();
  return {};
}

SendMCMCryptoSessionMessageTask::SendMCMCryptoSessionMessageTask(
    IJexoMeetingApp* app, MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
    std::string const& message, std::uint64_t const& crypto_session_id)
    : MeetingTask(app, meeting_desc, participant),
      message_(message),
      crypto_session_id_(crypto_session_id) {}

// Wipes the task's own copy only; the string handed to the constructor is const and stays as it
// was.
SendMCMCryptoSessionMessageTask::~SendMCMCryptoSessionMessageTask() {
  jexobox::util::WipeString(&message_);
}

std::vector<std::unique_ptr<Task>> SendMCMCryptoSessionMessageTask::Run(TaskInput const& input) {
  // Logs the meeting alone: the message must not be added here, as it carries key material.
  log_task(GetType(), input, "meeting_desc: " + meeting_desc_.printf_short());
  // The host takes the session id first, the reverse of this task's constructor.
  meetingApp(input)->SendMCMCryptoSessionMessage(crypto_session_id_, message_);
  return {};
}

LeaveMeetingTask::LeaveMeetingTask(IJexoMeetingApp* app, MeetingDesc const& meeting_desc,
                                   MeetingParticipant const& participant,
                                   std::shared_ptr<MeetingAdapter> const& meeting_adapter)
    : MeetingTask(app, meeting_desc, participant), meeting_adapter_(meeting_adapter) {
  // Thrown here, a null adapter surfaces where the task is built; Run dereferences the pointer
  // without a test of its own.
  if (meeting_adapter_ == nullptr) {
    throw InternalError(1, "LeaveMeetingTask: meeting adapter is a nullptr", EXT_CODE_NONE);
  }
}

std::vector<std::unique_ptr<Task>> LeaveMeetingTask::Run(TaskInput const& input) {
  log_task(GetType(), input, "meeting_desc: " + meeting_desc_.printf_short());
  meeting_adapter_->Leave();
  return {};
}

}  // namespace jexobase
