#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/bulletin_board_filter.h"
#include "api/bulletin_board_item.h"
#include "runtime/host_answer_signal.h"
#include "runtime/meeting_task.h"

namespace jexobase {

class Manager;

// Reads the host's bulletin board of one meeting on the main thread and
// hands the items to a waiting caller through its promise. Every failure,
// the meeting's shut-down included, goes into the promise; after one the task
// asks to be kept for the queue's hold time.
class GetFromBoardTask : public MeetingTask {
 public:
  // The filter's category and author are copied; the promise is owned, so a
  // caller that stopped waiting leaves nothing behind that the task touches.
  // The signal, when given, is notified once the promise is fulfilled or
  // abandoned.
  GetFromBoardTask(IJexoMeetingApp* app, MeetingDesc const& meeting_desc,
                   MeetingParticipant const& participant, BulletinBoardFilter const& filter,
                   std::promise<std::vector<BulletinBoardItem>>&& promise,
                   std::shared_ptr<HostAnswerSignal> signal = nullptr);
  ~GetFromBoardTask() override;

  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "GetFromBoardTask"; }
  bool DelayDeallocate() override { return delay_deallocate_; }
  bool IsAwaited() const override { return signal_ != nullptr; }

  // The matching items of the meeting's board, version bytes removed; items
  // with an empty payload are skipped, items of an unknown version are
  // skipped with a warning to the host. On the main thread the read runs at
  // once; on a worker it waits for the host's Heartbeat, at most kTimeout of
  // `clock` (the caller's), and then throws InternalError 1 / 86
  // "GetFromBoard timed out"; a cancelled ctx ends the wait at once with
  // ContextCanceledException.
  static std::vector<BulletinBoardItem> RunSync(Manager& manager, IClock& clock,
                                                std::shared_ptr<Context> const& ctx,
                                                IJexoMeetingApp* app,
                                                MeetingDesc const& meeting_desc,
                                                MeetingParticipant const& participant,
                                                BulletinBoardFilter const& filter);
  static constexpr std::chrono::milliseconds kTimeout{5000};

 private:
  std::optional<std::string> category_;
  std::optional<MeetingParticipant> author_;
  BulletinBoardFilter filter_;
  std::promise<std::vector<BulletinBoardItem>> promise_;
  std::shared_ptr<HostAnswerSignal> signal_;
  bool delay_deallocate_ = false;
};

}  // namespace jexobase
