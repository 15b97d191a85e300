#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "api/participant_info.h"
#include "api/participant_info_user.h"
#include "api/participant_info_user_identity.h"
#include "core/labeling_logger.h"
#include "identity/i_user_ui_sender.h"
#include "meeting/lpl_state.h"
#include "runtime/contextified.h"
#include "runtime/thread.h"

namespace jexobase {

class Context;
class IJexoMeetingApp;

namespace identity {
class ISelfIdentityCallback;
class MeetingIdentitiesManager;
}  // namespace identity

namespace lpl {

// Tells the host how the verified participant list changes. The runner hands
// it every new list; its thread "opic_worker" compares the newest with what
// the host was last told and delivers only the differences. It also feeds
// the meeting's identity verifier and merges the identities it finds into
// the entries it reports.
class OnParticipantInfoChangedSender : public Contextified,
                                       public LabelingLogger,
                                       public identity::IUserUISender {
 public:
  // The longest the worker sleeps between two comparisons.
  static constexpr std::chrono::seconds opic_interval{1};

  // Starts "opic_worker". `app` and `self_callback` are not owned. With
  // `make_identities_manager` the sender makes and owns the meeting's
  // identities manager.
  OnParticipantInfoChangedSender(const std::shared_ptr<Context>& ctx, GlobalContext* gctx,
                                 IJexoMeetingApp* app, const MeetingDesc& meeting_desc,
                                 const MeetingParticipant& me,
                                 identity::ISelfIdentityCallback* self_callback,
                                 bool make_identities_manager);
  // Shuts down when the owner has not.
  ~OnParticipantInfoChangedSender() override;
  OnParticipantInfoChangedSender(const OnParticipantInfoChangedSender&) = delete;
  OnParticipantInfoChangedSender& operator=(const OnParticipantInfoChangedSender&) = delete;

  // Queues the newest list and leader for the worker's next comparison; it
  // does not wake the worker.
  void Send(const std::shared_ptr<Context>& ctx, const State& state,
            const ParticipantInfoUser& leader);
  void SetLeader(const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& leader);
  // The list as the host has been told it, for a host that asks for the
  // whole list; the queued changes it already covers are dropped from the
  // host's queue. Main thread only.
  ParticipantInfo GetParticipantInfoAndClearPending(const std::shared_ptr<Context>& ctx);

  // A verified (or failed) identity from the identities manager.
  void SendUserIdentity(const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
                        const ParticipantInfoUserIdentity& identity,
                        const std::string& failure_reason) override;
  // A participant's identity sharing token arrived: that participant goes to
  // the identities manager.
  void OnIdentitySharingToken(const std::shared_ptr<Context>& ctx,
                              const MeetingParticipant& participant);
  // Every token is loaded: the whole list goes to the identities manager.
  void OnIdentitySharingTokensReady(const std::shared_ptr<Context>& ctx);

  // Ends the identities manager and "opic_worker"; runs once.
  void Shutdown(const std::shared_ptr<Context>& ctx);

 private:
  void workerLoop();
  // One comparison and delivery; true when something was reported.
  bool tickLocked(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock);
  void mergeIdentitiesToQueueLocked();
  // The state that identities and token notices look participants up in:
  // the queued one when there is one, else the one the host was told.
  const State& currentStateLocked() const;
  void log(const std::shared_ptr<Context>& ctx, const State& state, const ParticipantInfo& info,
           const std::string& label) const;
  // The difference that turns `old_state` into `new_state`: entries added
  // or changed in each list, keyed entries gone without a departure or kick
  // reported as left, the new totals and lock state, whether those changed,
  // and the newly keyed participants.
  static ParticipantInfo getDiff(const State& old_state, const State& new_state,
                                 const ParticipantInfoUser& leader);
  // The three lists, the leader, the totals and the lock state of `state`.
  static ParticipantInfo makeParticipantInfo(const State& state, const ParticipantInfoUser& leader);

  IJexoMeetingApp* app_;
  MeetingDesc meeting_desc_;
  MeetingParticipant me_;
  mutable std::mutex mutex_;
  State sent_state_;
  State queued_state_;
  std::unordered_map<MeetingParticipant::MapKey, ParticipantInfoUserIdentity> identities_;
  ParticipantInfoUser leader_;
  // The leader the host was last told of, with sent_state_.
  ParticipantInfoUser sent_leader_;
  std::condition_variable cv_;
  std::unique_ptr<Thread> worker_thread_;
  std::unique_ptr<identity::MeetingIdentitiesManager> mim_;
  bool should_shutdown_ = false;
  bool has_queued_ = false;
  std::once_flag shutdown_once_;
};

}  // namespace lpl
}  // namespace jexobase
