#pragma once

// The tasks through which the meeting side of the library posts to the
// host's bulletin board and notifies the host's per-meeting object. The
// posting tasks add the version byte on the producer's thread and are dropped
// when they come up after their meeting was shut down; the notifications are
// still delivered.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/bulletin_board_item.h"
#include "core/error_desc.h"
#include "runtime/meeting_task.h"

namespace jexobase {

class MeetingAdapter;

// An error of the meeting, told to the host's OnJexobaseError as a task of
// the meeting: turned away once the meeting's leave shut its queue, and
// never told once the leave ended its life, so that no error of the
// meeting reaches the host after its leave returned.
class OnMeetingErrorTask : public MeetingTask {
 public:
  OnMeetingErrorTask(IJexoMeetingApp* app, MeetingDesc const& meeting_desc,
                     MeetingParticipant const& participant, ErrorDesc error);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnMeetingErrorTask"; }
  bool IsFlushable() const override { return true; }

 private:
  ErrorDesc error_;
};

class PostPKPTask : public MeetingTask {
 public:
  PostPKPTask(IJexoMeetingApp* app, MeetingDesc const& meeting_desc,
              MeetingParticipant const& participant, std::vector<uint8_t> const& key_pack);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "PostPKPTask"; }

 private:
  std::vector<uint8_t> payload_;
};

class BroadcastToBoardTask : public MeetingTask {
 public:
  BroadcastToBoardTask(IJexoMeetingApp* app, MeetingDesc const& meeting_desc,
                       MeetingParticipant const& participant, BulletinBoardItem const& item);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "BroadcastToBoardTask"; }

 private:
  BulletinBoardItem item_;
};

class PostToUserTask : public MeetingTask {
 public:
  PostToUserTask(IJexoMeetingApp* app, MeetingDesc const& meeting_desc,
                 MeetingParticipant const& participant, BulletinBoardItem const& item,
                 MeetingParticipant const& target);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "PostToUserTask"; }

 private:
  BulletinBoardItem item_;
  MeetingParticipant target_;
};

class OnLeaderSecurityCodeChangedTask : public MeetingTask {
 public:
  using MeetingTask::MeetingTask;
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnLeaderSecurityCodeChangedTask"; }
};

class OnKeyRotationTask : public MeetingTask {
 public:
  OnKeyRotationTask(IJexoMeetingApp* app, MeetingDesc const& meeting_desc,
                    MeetingParticipant const& participant, unsigned int const& generation,
                    std::uint64_t duration_ms);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnKeyRotationTask"; }

 private:
  std::uint32_t generation_;
  std::uint64_t duration_ms_;
};

class OnMeetingKeyReadyTask : public MeetingTask {
 public:
  using MeetingTask::MeetingTask;
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnMeetingKeyReadyTask"; }
};

class SendMCMCryptoSessionMessageTask : public MeetingTask {
 public:
  SendMCMCryptoSessionMessageTask(IJexoMeetingApp* app, MeetingDesc const& meeting_desc,
                                  MeetingParticipant const& participant, std::string const& message,
                                  std::uint64_t const& crypto_session_id);
  // The message carries the meeting's key: wiped, run or not.
  ~SendMCMCryptoSessionMessageTask() override;
  SendMCMCryptoSessionMessageTask(SendMCMCryptoSessionMessageTask const&) = delete;
  SendMCMCryptoSessionMessageTask& operator=(SendMCMCryptoSessionMessageTask const&) = delete;
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "SendMCMCryptoSessionMessageTask"; }

 private:
  std::string message_;
  std::uint64_t crypto_session_id_;
};

// Makes the library user leave the meeting on the host's main thread, through
// the meeting's adapter, which the task keeps alive until it is destroyed.
// Like the notifications, it still runs when its meeting was shut down after
// it was queued. A null adapter is refused at construction.
class LeaveMeetingTask : public MeetingTask {
 public:
  LeaveMeetingTask(IJexoMeetingApp* app, MeetingDesc const& meeting_desc,
                   MeetingParticipant const& participant,
                   std::shared_ptr<MeetingAdapter> const& meeting_adapter);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "LeaveMeetingTask"; }

 private:
  std::shared_ptr<MeetingAdapter> meeting_adapter_;
};

}  // namespace jexobase
