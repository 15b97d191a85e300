#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "api/participant_info.h"
#include "api/participant_info_user.h"
#include "api/participant_info_user_identity.h"
#include "client/meeting.pb.h"
#include "core/error_desc.h"
#include "core/labeling_logger.h"
#include "runtime/contextified.h"
#include "runtime/thread.h"

namespace jexobase {

class Context;
class IJexoMeetingApp;

namespace identity {

class ISelfIdentityCallback;
class IUserUISender;

// Finds out, for every keyed participant of one meeting, which identity the
// participant shares on the meeting's board and whether its identity
// attestation verifies, and reports the outcome to the sender (and, for the
// own participant, to the self callback). The public calls only queue work;
// everything runs on the thread "contact_manager_worker" and on a
// pipeliner's job threads.
class MeetingIdentitiesManager : public Contextified, public LabelingLogger {
 public:
  // Starts the worker. `app`, `sender` and `self_callback` (which may be
  // null) are not owned and must outlive the manager.
  MeetingIdentitiesManager(const std::shared_ptr<Context>& ctx, GlobalContext* gctx,
                           IJexoMeetingApp* app, IUserUISender& sender,
                           ISelfIdentityCallback* self_callback, const MeetingDesc& meeting,
                           const MeetingParticipant& self);
  // Shuts the manager down first when that has not happened yet.
  ~MeetingIdentitiesManager() override;
  MeetingIdentitiesManager(const MeetingIdentitiesManager&) = delete;
  MeetingIdentitiesManager& operator=(const MeetingIdentitiesManager&) = delete;

  // Queues a copy of the snapshot for the worker; any thread may call it,
  // none that holds a lock the callbacks take.
  void ProcessParticipantInfo(const std::shared_ptr<Context>& ctx, const ParticipantInfo& info);
  // Cancels the running work and ends the worker; queued work is dropped
  // without a report, and no callback is made once it returns. Runs once.
  void Shutdown(const std::shared_ptr<Context>& ctx);

 private:
  // One participant under verification, moved from step to step.
  struct IdUser {
    explicit IdUser(const ParticipantInfoUser& user) : user(user) {}
    MeetingParticipant get_mp() const { return user.get_participant(); }
    std::string printf_short() const { return get_mp().printf_short(); }

    client::IdentitySharingToken ist;
    bool need_idp = false;
    ParticipantInfoUser user;
    ParticipantInfoUserIdentity identity;
  };
  using Key = MeetingParticipant::MapKey;

  void workerLoop();
  // Handles the snapshots taken from the queue, then the waiting requests.
  bool tick(std::deque<ParticipantInfo> infos, bool is_timeout);
  void filter_hidden_keyed_participants(const std::shared_ptr<Context>& ctx, ParticipantInfo& info);
  void queueToLoaders(const std::shared_ptr<Context>& ctx, const ParticipantInfo& info);
  void processInitialLookups(const std::shared_ptr<Context>& ctx, std::unique_ptr<IdUser> user);
  std::optional<client::IdentitySharingToken> getIdentitySharingToken(
      const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant);
  void processQueues(const std::shared_ptr<Context>& ctx);
  // Whether the participant was verified.
  bool processRemote(const std::shared_ptr<Context>& ctx, std::unique_ptr<IdUser> user);
  bool processRemoteNoSigchain(const std::shared_ptr<Context>& ctx, std::unique_ptr<IdUser> user);
  void completeUserVerification(const std::shared_ptr<Context>& ctx, std::unique_ptr<IdUser> user,
                                const std::optional<ErrorDesc>& error);

  // A context of its own for one dispatch, so that cutting off its jobs
  // leaves the manager able to verify later participants; Shutdown cancels
  // it too.
  std::shared_ptr<Context> startPassContext();
  void endPassContext();
  bool anyRequestsLocked() const;
  // Takes up to twice the pipeliner's width of waiting remote requests, the
  // own one first.
  std::vector<std::unique_ptr<IdUser>> takeBatch();

  IJexoMeetingApp* app_;
  IUserUISender& sender_;
  ISelfIdentityCallback* self_callback_;
  const MeetingDesc meeting_;
  const MeetingParticipant self_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::unique_ptr<Thread> worker_;
  std::once_flag shutdown_once_;
  bool should_shutdown_ = false;

  const std::int64_t wait_interval_ms_;
  const std::int64_t pipeliner_width_;
  const std::int64_t job_wait_minutes_;

  // Guarded by mutex_: the public calls queue here.
  std::deque<ParticipantInfo> pi_requests_;
  // The worker's alone, touched without mutex_ (which is never held over a
  // board read or a callback).
  std::unordered_map<Key, std::string> seen_ist_visibility_;
  // Reserved for looking participants up through their signature chains,
  // which this build does not do: nothing adds to it.
  std::unordered_map<Key, std::unique_ptr<IdUser>> local_requests_;
  std::unordered_map<Key, std::unique_ptr<IdUser>> remote_requests_;

  const std::shared_ptr<Context> worker_ctx_;
  // Guards pass_ctx_ alone; Shutdown takes it while a pass runs.
  std::mutex pass_ctx_mutex_;
  std::shared_ptr<Context> pass_ctx_;
};

}  // namespace identity
}  // namespace jexobase
