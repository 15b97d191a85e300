#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/context.h"
#include "core/lines_after_lock.h"
#include "core/log_level.h"
#include "core/require_worker_thread.h"
#include "core/trace_logger.h"
#include "meeting/lpl.h"
#include "meeting/meeting_tasks.h"
#include "runtime/manager.h"
#include "util/bool_text.h"
#include "util/duration_format.h"

namespace jexobase::lpl {

void Runner::OnLeaderChange(const std::shared_ptr<Context>& ctx, const LeaderInfo& next) {
  RequireWorkerThread(*ctx, "OnLeaderChange", __LINE__);
  const TraceLogger trace(ctx, next.leader.printf(), this, __func__, __LINE__);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (next.leader.IsEmpty()) {
      Log(ctx, nullptr, __func__, __LINE__, "ignoring blank leader change", LogLevel_Debug);
      return;
    }
    // The same attendance keeps the keys it was verified with.
    if (next.leader.SamePerson(li_.leader)) {
      Log(ctx, nullptr, __func__, __LINE__, "leader unchanged", LogLevel_Debug);
      return;
    }
    if (!li_.leader.IsEmpty() && next.security_code &&
        li_.leader.get_device_public_key_hex() != next.leader.get_device_public_key_hex()) {
      Log(ctx, nullptr, __func__, __LINE__,
          "leader change from an existing leader, notifying about security code change: new: " +
              *next.security_code + " prev: " + li_.security_code.value_or("<blank>"),
          LogLevel_Debug);
      GetManager()->EmplaceOrRunTask<OnLeaderSecurityCodeChangedTask>(ctx, app_, meeting_desc_,
                                                                      me_.get_participant());
    }
    std::string queued =
        "pending leader change queued: dpk: " + next.leader.get_device_public_key_hex();
    if (next.security_code) {
      queued += " fingerprint: " + *next.security_code;
    }
    Log(ctx, nullptr, __func__, __LINE__, queued, LogLevel_Debug);
    // The peer clock's reference is the leader's that was applied last only
    // while no other change waits. A lead that showed this device no list
    // leaves the lead before it, and its clock when named away, as the one
    // whose lists a take-over judges.
    if (li_.leader.IsEmpty() ||
        (verified_last_hb_ && heartbeatSignedBy(li_, verified_last_hb_->get_hb()))) {
      std::optional<std::int64_t> clock =
          pending_set_leader_ ? std::nullopt : elapsed_time_checker_.LatestPeerTimeNow();
      // Named again and away before it showed a list, the listed lead's
      // clock reads what its last reading here gives, gone on since as this
      // device's has: its lists are not dated by an unknown clock.
      const std::int64_t now = GetClock()->MonotonicTime();
      if (!clock && listed_lead_.leader.SamePerson(li_.leader) && predecessor_clock_when_named_) {
        std::int64_t gone_on = 0;
        if (!__builtin_sub_overflow(now, listed_lead_named_locally_, &gone_on) &&
            !__builtin_add_overflow(*predecessor_clock_when_named_, gone_on, &gone_on)) {
          clock = gone_on;
        }
      }
      listed_lead_ = li_;
      predecessor_clock_when_named_ = clock;
      listed_lead_named_locally_ = now;
    }
    pending_set_leader_ = true;
    ++leader_changes_;
    // Whoever wrote the stored heartbeat is no evidence of having led.
    if (!li_.leader.IsEmpty()) prev_li_ = li_;
    li_ = next;
    queued_when_named_ = newestQueuedOfLocked(prev_li_);
  }
  GetClock()->cond_notify_all(&cv_);
}

void Runner::onHeartbeatException(const std::shared_ptr<Context>& ctx,
                                  const HeartbeatException& e) {
  state_->record_fail(e.what(), e.get_reason());
  const std::chrono::nanoseconds since_reset(GetClock()->MonotonicTime() -
                                             state_->hb_fails_reset_time);
  Log(ctx, nullptr, __func__, __LINE__,
      "msg(" + std::to_string(state_->hb_fails) + ") (" + fmtDuration(since_reset) + ") " +
          e.what(),
      LogLevel_Info);
}

bool Runner::ShouldRekeyOnRosterChange(const std::shared_ptr<Context>& ctx) {
  LinesAfterLock lines(*this, ctx);
  std::lock_guard<std::mutex> lock(mutex_);
  lines.Log(__func__, __LINE__,
            "last_broadcast_gen_: " + std::to_string(last_broadcast_gen_) +
                " mk_seqno: " + std::to_string(state_->mk_seqno),
            LogLevel_Debug);
  return is_leader_ && last_broadcast_gen_ == state_->mk_seqno;
}

void Runner::OnServerMeetingLockChanged(const std::shared_ptr<Context>& ctx, bool locked) {
  RequireWorkerThread(*ctx, "OnServerMeetingLockChanged", __LINE__);
  const TraceLogger trace(ctx, std::string("is_locked: ") + boolText(locked), this, __func__,
                          __LINE__);
  bool lock_list = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    server_meeting_lock_ = locked;
    lock_list = locked && !state_->is_locked;
  }
  if (lock_list) {
    Log(ctx, nullptr, __func__, __LINE__, "server lock set and state unlocked, locking the meeting",
        LogLevel_Debug);
    setMeetingLockFor(ctx, true, LockWord::kServer);
  }
  GetClock()->cond_notify_all(&cv_);
}

void Runner::OnIdentitySharingToken(const std::shared_ptr<Context>& ctx,
                                    const MeetingParticipant& p) {
  opic_sender_.OnIdentitySharingToken(ctx, p);
}

void Runner::OnIdentitySharingTokensReady(const std::shared_ptr<Context>& ctx) {
  opic_sender_.OnIdentitySharingTokensReady(ctx);
}

void Runner::Shutdown(const std::shared_ptr<Context>& ctx) {
  const TraceLogger trace(ctx, "Shutdown", this, __func__, __LINE__);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (should_shutdown_) {
      return;
    }
    should_shutdown_ = true;
  }
  Log(ctx, nullptr, __func__, __LINE__, "joining worker thread", LogLevel_Info);
  // Joins waiting for a take-over wait on the worker's condition as well.
  GetClock()->cond_notify_all(&cv_);
  // A pass waiting for the host ends at once: the host's thread may itself
  // be waiting, inside a call of this meeting, for the Leave that joins it.
  worker_ctx_->Cancel();
  if (worker_thread_->joinable()) {
    worker_thread_->join();
  }
  // A loop that gave up before it saw the shutdown left the bootstrap open.
  failBootstrapOnShutdown();
  Log(ctx, nullptr, __func__, __LINE__, "shutting down OPIC sender", LogLevel_Info);
  opic_sender_.Shutdown(ctx);
}

}  // namespace jexobase::lpl
