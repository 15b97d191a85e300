#include "runtime/get_from_board_task.h"

#include <chrono>
#include <utility>

#include "api/i_jexo_meeting_app.h"
#include "core/internal_error.h"
#include "core/jexo_app_meeting_shutdown_exception.h"
#include "core/log_level.h"
#include "core/proto_message_version_exception.h"
#include "runtime/common_tasks.h"
#include "runtime/manager.h"
#include "runtime/message_version.h"

namespace jexobase {
namespace {

constexpr auto kExtCodeGetFromBoardTimeout = static_cast<InternalErrorExtendedCode>(86);

}  // namespace

GetFromBoardTask::GetFromBoardTask(IJexoMeetingApp* app, MeetingDesc const& meeting_desc,
                                   MeetingParticipant const& participant,
                                   BulletinBoardFilter const& filter,
                                   std::promise<std::vector<BulletinBoardItem>>&& promise,
                                   std::shared_ptr<HostAnswerSignal> signal)
    : MeetingTask(app, meeting_desc, participant),
      promise_(std::move(promise)),
      signal_(std::move(signal)) {
  if (filter.category != nullptr) {
    category_ = *filter.category;
    filter_.category = &*category_;
  }
  if (filter.author != nullptr) {
    author_ = *filter.author;
    filter_.author = &*author_;
  }
}

GetFromBoardTask::~GetFromBoardTask() { AbandonAndNotify(promise_, signal_.get()); }

std::vector<std::unique_ptr<Task>> GetFromBoardTask::Run(TaskInput const& input) {
  const bool answered = FulfilAndNotify(promise_, signal_.get(), [&] {
    thrownOnMeetingShutDown(input, "GetFromBoardTask");
    promise_.set_value(meetingApp(input)->GetFromBoard(filter_));
  });
  if (!answered) {
    delay_deallocate_ = true;
  }
  return {};
}

std::vector<BulletinBoardItem> GetFromBoardTask::RunSync(Manager& manager, IClock& clock,
                                                         std::shared_ptr<Context> const& ctx,
                                                         IJexoMeetingApp* app,
                                                         MeetingDesc const& meeting_desc,
                                                         MeetingParticipant const& participant,
                                                         BulletinBoardFilter const& filter) {
  std::promise<std::vector<BulletinBoardItem>> promise;
  std::future<std::vector<BulletinBoardItem>> future = promise.get_future();
  auto signal = std::make_shared<HostAnswerSignal>();
  std::unique_ptr<Task> task = std::make_unique<GetFromBoardTask>(
      app, meeting_desc, participant, filter, std::move(promise), signal);

  if (ctx && ctx->IsMainThread()) {
    manager.RunTaskOnMainThread(ctx, task);
    task.reset();
  } else {
    manager.PushTask(ctx, std::move(task));
    if (!signal->WaitFor(clock, ctx, future, kTimeout)) {
      // The task stays queued and runs later; its answer is dropped then.
      throw InternalError(1, "GetFromBoard timed out", kExtCodeGetFromBoardTimeout);
    }
  }

  std::vector<BulletinBoardItem> items = future.get();
  std::vector<BulletinBoardItem> result;
  result.reserve(items.size());
  for (auto const& item : items) {
    if (item.payload.empty()) {
      continue;
    }
    try {
      result.push_back(checkAndStripVersion(item));
    } catch (ProtoMessageVersionException const& e) {
      manager.EmplaceTask<OnJexobaseLogTask>(ctx,
                                             "Ignoring BB post from " + item.author.printf_short() +
                                                 " because of bad version: " + e.what(),
                                             LogLevel_Warning);
    }
  }
  return result;
}

}  // namespace jexobase
