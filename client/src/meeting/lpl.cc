#include "meeting/lpl.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/meeting_key.h"
#include "client/meeting_crypto.pb.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/hex.h"
#include "core/internal_error.h"
#include "core/log_level.h"
#include "core/proto_serialize.h"
#include "core/require_worker_thread.h"
#include "core/set_meeting_value_exception.h"
#include "core/take_down.h"
#include "core/trace_logger.h"
#include "meeting/host_read_failed.h"
#include "meeting/meeting_crypto_e2ee.h"
#include "meeting/meeting_tasks.h"
#include "meeting/relock.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "util/bool_text.h"
#include "util/duration_format.h"
#include "zududur/cpp/public_key_hex.h"
#include "zududur/cpp/wipers.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::lpl {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int32_t kGiveUpFailures = 10;
constexpr std::int64_t kGiveUpAfterNs = 100 * kNanosPerSecond;
constexpr std::int64_t kMaxElapsedTimeDiffNs = 15 * kNanosPerSecond;

}  // namespace

LeaderInfo::LeaderInfo(ParticipantInfoUser leader,
                       jexobox::encryption::asymmetric::PublicKey encryption_key,
                       jexobox::signing::PublicKey signing_key)
    : leader(std::move(leader)),
      encryption_key(encryption_key),
      signing_key(signing_key),
      security_code(SecurityCode(signing_key)) {}

Runner::verifiedLastHeartbeatInfo::verifiedLastHeartbeatInfo(const client::LPLHeartbeat& hb)
    : hb_(hb), hash_(WoofDigest(hb)) {}

// ---- construction and loop ----

Runner::Runner(const std::shared_ptr<Context>& ctx, GlobalContext* gctx,
               const MeetingFeatureFlags* feature_flags, IJexoMeetingApp* app,
               std::shared_ptr<aesgcm::E2EEMeetingCrypto> media_crypto, ParticipantKeyPacks* pkps,
               IMeetingValueSetter* meeting_value_setter, IHeartbeatListener* heartbeat_listener,
               IMeetingFinder* meeting_finder,
               identity::ISelfIdentityCallback* self_identity_callback,
               const MeetingParticipant& me, const MeetingDesc& meeting_desc)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "LPL", meeting_desc.printf_short() + "," + me.printf_short()),
      worker_ctx_(ctx->CloneToWorker()),
      feature_flags_(feature_flags),
      app_(app),
      media_crypto_(std::move(media_crypto)),
      pkps_(pkps),
      meeting_value_setter_(meeting_value_setter),
      heartbeat_listener_(heartbeat_listener),
      meeting_finder_(meeting_finder),
      me_(gctx->GetUID(), me, "", "", JBDeviceID(), IdentityVisibility(), IdentityInfo()),
      meeting_desc_(meeting_desc),
      opic_sender_(ctx, gctx, app, meeting_desc, me, self_identity_callback, true),
      mk_sender_(gctx, app, meeting_desc, me),
      state_(std::make_shared<State>()),
      elapsed_time_checker_(gctx->GetClock(), std::chrono::nanoseconds(kMaxElapsedTimeDiffNs)),
      bootstrap_status_(std::make_shared<AsyncValue<Empty>>(gctx->GetClock(), true)) {
  // The give-up rule measures failures from the last reset; before any
  // heartbeat that is the runner's start, not the clock's epoch.
  state_->reset_fails(GetClock()->MonotonicTime());
  worker_thread_ = std::make_unique<Thread>("lpl_worker", &Runner::workerLoop, this);
}

// An owner that did not shut the runner down would otherwise destroy a
// running thread, which ends the process.
Runner::~Runner() {
  if (worker_thread_ && worker_thread_->joinable()) {
    Shutdown(worker_ctx_);
  }
}

Runner::KeptCounts Runner::KeptCountsForTests() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return KeptCounts{lead_taken_over_at_.has_value(), own_key_over_.has_value(),
                    boxed_over_own_.size(),          key_notify_infos_.size(),
                    removal_queue_.size(),           heard_departures_.size(),
                    own_heartbeats_.size(),          recvd_hbs_.size()};
}

void Runner::fulfillStatePromiseForTests() {}

void Runner::pushToAsyncQueueForTests(const std::shared_ptr<Context>&) {}

bool Runner::isWorkerLoopStalled() { return false; }

ParticipantInfo Runner::GetParticipantInfo(const std::shared_ptr<Context>& ctx) {
  const TraceLogger trace(ctx, "GetParticipantInfo", this, __func__, __LINE__);
  return opic_sender_.GetParticipantInfoAndClearPending(ctx);
}

std::optional<UserID> Runner::UIDForParticipant(const std::shared_ptr<Context>& ctx,
                                                const MeetingParticipant& p) {
  const TraceLogger trace(ctx, p.printf(), this, __func__, __LINE__);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = uid_by_participant_.find(p.ToMapKey());
  if (found == uid_by_participant_.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::shared_ptr<State> Runner::getNext() {
  if (!next_) {
    next_ = std::make_shared<State>();
  }
  return next_;
}

bool Runner::hasPendingSetLeaderLocked() const { return pending_set_leader_; }

bool Runner::hasPendingHbLocked() const {
  return !li_.leader.SamePerson(ParticipantInfoUser()) && !is_leader_ && !recvd_hbs_.empty() &&
         !head_unread_;
}

bool Runner::hasPendingLink() const {
  return unwritten_links_ || (next_ && next_->participant_size() != 0);
}

bool Runner::wakePredicateLocked() {
  // A stalled loop still ends on shutdown: checked first, so that the owner
  // never waits for a wake-up that a stalled worker would not take.
  if (should_shutdown_) return true;
  // A heartbeat given up waits a wake-up for its late echo before it is
  // written again.
  const bool work = hasPendingSetLeaderLocked() || hasPendingHbLocked() ||
                    (force_heartbeat_ && !lateEchoDueLocked());
  return work && !isWorkerLoopStalled();
}

void Runner::logStatesLocked(const std::shared_ptr<Context>& ctx, const std::string& title) {
  const std::string prefix = "logStatesLocked(" + meeting_desc_.meeting_uuid + "," +
                             me_.get_participant().printf_short() + "): ";
  std::string report = prefix + "========== + " + title + " + ==========\n";
  report += prefix + "state_:\n" + StateToString(prefix, state_.get());
  report += prefix + "next_:\n" + StateToString(prefix, next_.get());
  report += "========== - " + title + " - ==========\n";
  Log(ctx, nullptr, __func__, __LINE__, report, LogLevel_Debug);
}

void Runner::workerLoop() {
  const std::shared_ptr<Context>& ctx = worker_ctx_;
  const TraceLogger trace(ctx, "workerLoop", this, __func__, __LINE__);
  IClock* clock = GetClock();
  const std::int64_t heartbeat_ns = default_heartbeat_interval * kNanosPerSecond;
  const std::int64_t wakeup_ns = default_wakeup_interval * kNanosPerSecond;
  // The schedule is kept in monotonic readings: a step of the civil clock
  // neither stops the heartbeats for its length nor runs its wake-ups back
  // to back.
  std::int64_t next_hb_time = 0;
  std::int64_t next_wakeup_time = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t now = clock->MonotonicTime();
    next_hb_time = now + heartbeat_ns;
    next_wakeup_time = now + wakeup_ns;
  }
  const auto has_work = [this] { return wakePredicateLocked(); };
  while (true) {
    ctx->ResetLogTrace();
    std::unique_lock<std::mutex> lock(mutex_);
    const std::int64_t wake_at = std::max(next_wakeup_time, lateEchoDueLocked().value_or(0));
    const bool is_timeout = !clock->cond_wait_for(&cv_, lock, TimeUntil(*clock, wake_at), has_work);
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("waking up is_timeout=") + (is_timeout ? "1" : "0") +
            "; hasPendingSetLeaderLocked()=" + (hasPendingSetLeaderLocked() ? "1" : "0") +
            "; hasPendingHbLocked()=" + boolText(hasPendingHbLocked()) + "; hasPendingLink()=" +
            boolText(hasPendingLink()) + "; should_shutdown_=" + boolText(should_shutdown_) +
            "; force_heartbeat_=" + boolText(force_heartbeat_) +
            "; state_->mk_seqno=" + std::to_string(state_->mk_seqno) + "; last_broadcast_gen_=" +
            std::to_string(last_broadcast_gen_) + "; is_leader_=" + boolText(is_leader_) +
            "; next_hb_time=" + FmtCivilTimeOf(*clock, next_hb_time),
        LogLevel_Debug);
    if (should_shutdown_) {
      failBootstrapOnShutdown();
      return;
    }
    if (is_timeout) {
      next_wakeup_time += wakeup_ns;
      // A heartbeat whose list the host failed to read is read again now: a
      // follower's by its pass, a leader's predecessor's here.
      head_unread_ = false;
      if (is_leader_ && !recvd_hbs_.empty()) {
        try {
          takeThePredecessorsLateListsLocked(ctx, lock);
        } catch (const TakeDown&) {
          continue;
        }
      }
      const std::int64_t now = clock->MonotonicTime();
      const bool gen_change = last_broadcast_gen_ != state_->mk_seqno;
      // The late echo's wake-up is over: the heartbeat forced writes the one
      // given up again first.
      const bool echo_waited = lateEchoDueLocked() && now >= *lateEchoDueLocked();
      if (echo_waited) handed_hb_->late_echo_due.reset();
      if (now >= next_hb_time) {
        next_hb_time = now + heartbeat_ns;
      } else if (is_leader_ && (echo_waited || hasPendingLink() || gen_change)) {
        Log(ctx, nullptr, __func__, __LINE__,
            std::string("allowing early loop run: hasPendingLink: ") + boolText(hasPendingLink()) +
                " gen_change: " + boolText(gen_change),
            LogLevel_Debug);
        next_hb_time = now + heartbeat_ns;
      } else {
        lookForAnnouncementLocked(ctx, lock);
        continue;
      }
    }
    // A pass the take-down cut short is no heartbeat failure to give up on.
    if (runPassLocked(ctx, lock) && !should_shutdown_ && giveUpLocked(ctx)) {
      // A refused leader change ends the list: nobody waits for its
      // bootstrap, and no heartbeat is checked any more.
      gave_up_ = true;
      recvd_hbs_.clear();
      failBootstrapOnShutdown();
      GetClock()->cond_notify_all(&cv_);
      return;
    }
  }
}

bool Runner::runPassLocked(const std::shared_ptr<Context>& ctx,
                           std::unique_lock<std::mutex>& lock) {
  // Set once the pass reads anything: a failed read moves the give-up
  // window on by the time since the pass before.
  std::optional<std::int64_t> previous_pass_at;
  try {
    if (hasPendingSetLeaderLocked()) {
      setLeaderInfoLocked(ctx, lock);
      // Rotations wait for the role this change gives.
      GetClock()->cond_notify_all(&cv_);
      fulfillStatePromiseForTests();
      pushToAsyncQueueForTests(ctx);
      return false;
    }
    if (li_.leader.SamePerson(ParticipantInfoUser())) {
      fulfillStatePromiseForTests();
      return false;
    }
    const std::int64_t pass_at = GetClock()->MonotonicTime();
    previous_pass_at = std::exchange(pass_at_, pass_at);
    const LockRoles lock_roles = checkMeetingLocks(ctx, lock);
    force_heartbeat_ = false;
    if (is_leader_) {
      try {
        // Stopped by a leader change, it leaves all to the next pass.
        if (broadcast(
                ctx, lock,
                force_coalesce_ ? BroadcastCoalesceMode::Force : BroadcastCoalesceMode::Auto)) {
          force_coalesce_ = false;
          // A bootstrap whose writes were all refused is complete once this
          // leader's list is published after all: nothing waits on it for ever.
          if (!bootstrap_status_->IsResolved()) bootstrap_status_->SetValue(Empty{});
        }
      } catch (const SetMeetingValueException&) {
        Log(ctx, nullptr, __func__, __LINE__,
            "unable to set heartbeat meeting value, forcing heartbeat", LogLevel_Info);
        force_heartbeat_ = true;
        throw;
      }
    } else {
      // The lead moved while the locks were read: a queued heartbeat is
      // verified against the leader that signed it by the next pass, or
      // judged by the take-over as the lock request it may carry, never
      // against the leader named since and dropped as a bad signature.
      if (hasPendingSetLeaderLocked()) {
        fulfillStatePromiseForTests();
        return false;
      }
      std::optional<client::LPLHeartbeat> hb;
      if (recvd_hbs_.empty()) {
        // A host that holds changes back must not make a follower give up
        // while the store holds the leader's heartbeats: a quiet pass looks
        // at the store itself, and what it finds is checked as if delivered.
        hb = unverifiedStoredHeartbeatLocked(ctx, lock);
        // The lead moved while the store was read: the next pass applies it.
        // So did heartbeats delivered meanwhile that may move the chain: the
        // next pass takes them.
        if (hasPendingSetLeaderLocked() || is_leader_ || queuedMayMoveChainLocked()) {
          fulfillStatePromiseForTests();
          return false;
        }
        if (!hb) {
          throw HeartbeatException(
              "missed heartbeat, leader: " + li_.leader.get_participant().printf(),
              static_cast<HeartbeatFailureServerReason>(20));
        }
      } else {
        hb = recvd_hbs_.front();
        recvd_hbs_.pop_front();
        // Applied already, from the store, before its notice came, or a
        // step passed since, carried again: no news, and no failure either.
        // One verified but not applied is tried again.
        if (passedAlreadyLocked(*hb)) {
          Log(ctx, nullptr, __func__, __LINE__,
              "heartbeat passed already: t: " + std::to_string(hb->data().counter()),
              LogLevel_Debug);
          fulfillStatePromiseForTests();
          return false;
        }
      }
      Log(ctx, nullptr, __func__, __LINE__,
          "verifying heartbeat: t: " + std::to_string(hb->data().counter()) +
              " recvd_hbs_.size(): " + std::to_string(recvd_hbs_.size()),
          LogLevel_Debug);
      try {
        verifyAndApplyHeartbeat(ctx, li_, *hb, MonotonicTimestampOptions::Check, lock);
      } catch (const HostReadFailed&) {
        // Its list is unread, neither missed nor bad: the departures it may
        // record are read again.
        waitForTheNextWakeUpLocked(std::move(*hb));
        throw;
      }
      // An open lock request is judged against the newest list this
      // follower knows: a heartbeat still queued may answer it, and one
      // signed anew at the tail held before it verifies at no leader.
      if (recvd_hbs_.empty() && !hasPendingSetLeaderLocked() && !is_leader_) {
        checkMeetingLockRequest(ctx, li_, lock_roles);
      }
    }
    pushToAsyncQueueForTests(ctx);
  } catch (const TakeDown&) {
    // The meeting's leave ended the pass: no heartbeat failure, and nothing
    // for the give-up to judge.
    Log(ctx, nullptr, __func__, __LINE__, "the meeting is left: the pass ends", LogLevel_Info);
    fulfillStatePromiseForTests();
    return false;
  } catch (const HostReadFailed& e) {
    // Whatever the pass read (a heartbeat, a link, a key pack), the host's
    // failure is neither the leader's silence nor a broken or refused list:
    // read again at the next wake-up, counted as nothing. The silence a give-up waits for leaves
    // out the time since the last pass, which this read would have covered, and no more: a host
    // that fails a read now and then neither shows the list silent nor hides its silence.
    Log(ctx, nullptr, __func__, __LINE__, std::string("the host failed a read: ") + e.what(),
        LogLevel_Info);
    if (previous_pass_at) {
      state_->hb_fails_reset_time =
          std::min(pass_at_, state_->hb_fails_reset_time + (pass_at_ - *previous_pass_at));
    }
    fulfillStatePromiseForTests();
    return false;
  } catch (const SetMeetingValueException& e) {
    Log(ctx, nullptr, __func__, __LINE__, std::string("failed to set meeting value: ") + e.what(),
        LogLevel_Error);
    onHeartbeatException(
        ctx, HeartbeatException(e.what(), static_cast<HeartbeatFailureServerReason>(1)));
  } catch (const HeartbeatException& e) {
    onHeartbeatException(ctx, e);
  } catch (const std::exception& e) {
    onHeartbeatException(
        ctx, HeartbeatException(e.what(), static_cast<HeartbeatFailureServerReason>(3)));
  }
  reportSeedlessGenerationLocked(ctx, lock);
  fulfillStatePromiseForTests();
  return true;
}

std::optional<client::LPLHeartbeat> Runner::unverifiedStoredHeartbeatLocked(
    const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock) {
  std::optional<client::LPLHeartbeat> hb = readStoredHeartbeat(ctx, lock);
  // Heartbeats delivered while the store was read go first: judged before
  // them, the stored one may skip a link of the chain that one of them
  // gives, and break it.
  if (hb && (passedAlreadyLocked(*hb) || queuedMayMoveChainLocked())) hb.reset();
  return hb;
}

bool Runner::queuedMayMoveChainLocked() const {
  // Only a heartbeat a leader signed ahead of the chain may give a link.
  // Anything else delivered meanwhile (a replay, a forged value) keeps
  // nobody from the store: a seat delivering it at every read would hide a
  // silent leader, or the leader's next heartbeat only the store holds.
  return std::any_of(recvd_hbs_.begin(), recvd_hbs_.end(), [&](const client::LPLHeartbeat& hb) {
    return newLeadersHeartbeatLocked(hb, 0);
  });
}

bool Runner::heartbeatAppliedLocked(const client::LPLHeartbeat& hb) const {
  // The chain's reference is the heartbeat applied last, or one that
  // restarted the chain and waits to be applied.
  return verified_last_hb_ && *verified_last_hb_ == verifiedLastHeartbeatInfo(hb) &&
         state_->has_t && state_->t == hb.data().counter();
}

bool Runner::passedAlreadyLocked(const client::LPLHeartbeat& hb) const {
  // Judged as a link, a step passed would name a predecessor the chain
  // moved on from, and read as a break of the leader's chain.
  return heartbeatAppliedLocked(hb) ||
         (heartbeatSignedBy(li_, hb) && !aheadOfVerifiedLocked(li_, hb));
}

void Runner::lookForAnnouncementLocked(const std::shared_ptr<Context>& ctx,
                                       std::unique_lock<std::mutex>& lock) {
  // Only a follower holding a key that no verified heartbeat announced
  // yet, named lately, with no heartbeat queued that may announce it.
  const bool named_lately =
      std::any_of(key_notify_infos_.begin(), key_notify_infos_.end(),
                  [](const keyNotifyInfo& info) { return info.looks_left > 0; });
  if (is_leader_ || li_.leader.SamePerson(ParticipantInfoUser()) || hasPendingSetLeaderLocked() ||
      !named_lately || !recvd_hbs_.empty()) {
    return;
  }
  for (keyNotifyInfo& info : key_notify_infos_) {
    if (info.looks_left > 0) --info.looks_left;
  }
  std::optional<client::LPLHeartbeat> hb;
  try {
    hb = unverifiedStoredHeartbeatLocked(ctx, lock);
  } catch (const TakeDown&) {
    // The meeting's leave gave the read up: the worker ends with it.
    return;
  } catch (const HostReadFailed&) {
    // Logged by the read; the next wake-up looks again.
    return;
  }
  if (!hb || hasPendingSetLeaderLocked() || is_leader_) return;
  Log(ctx, nullptr, __func__, __LINE__,
      "a key waits for its announcement; verifying the stored heartbeat: t: " +
          std::to_string(hb->data().counter()),
      LogLevel_Debug);
  try {
    verifyAndApplyHeartbeat(ctx, li_, *hb, MonotonicTimestampOptions::Check, lock);
  } catch (const std::exception& e) {
    // Counted by no one: the due pass reads the store again and judges it
    // as it always has, so a value refused here cannot hasten a give-up.
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("stored heartbeat not taken while a key waits: ") + e.what(), LogLevel_Info);
  }
  reportSeedlessGenerationLocked(ctx, lock);
}

void Runner::reportSeedlessGenerationLocked(const std::shared_ptr<Context>& ctx,
                                            std::unique_lock<std::mutex>& lock) {
  const std::optional<std::uint32_t> generation = std::exchange(seedless_generation_, std::nullopt);
  if (!generation) return;
  Log(ctx, nullptr, __func__, __LINE__,
      "the list names generation " + std::to_string(*generation) + ", which has no seed here",
      LogLevel_Info);
  lock.unlock();
  const Relock relock(lock);
  heartbeat_listener_->OnListedGenerationWithoutSeed(ctx, *generation);
}

bool Runner::giveUpLocked(const std::shared_ptr<Context>& ctx) {
  if (state_->hb_fails >= kGiveUpFailures) {
    const std::chrono::nanoseconds elapsed(GetClock()->MonotonicTime() -
                                           state_->hb_fails_reset_time);
    if (elapsed.count() >= kGiveUpAfterNs && !heartbeat_failure_told_) {
      Log(ctx, nullptr, __func__, __LINE__,
          "heartbeat failure, aborting (time: " + fmtDuration(elapsed) + ")", LogLevel_Error);
      heartbeat_listener_->OnHeartbeatFailure(ctx, state_->hb_last_fail_msg,
                                              state_->hb_fail_reasons);
      // The host is told once; the list goes on reading and judging as any
      // follower (or writing as any leader) would, so that a host that
      // answers again brings the verified lists, and their keys, back.
      heartbeat_failure_told_ = true;
    } else if (!heartbeat_failure_told_) {
      Log(ctx, nullptr, __func__, __LINE__,
          "not aborting because of heartbeat failure, not enough time passed: " +
              fmtDuration(elapsed),
          LogLevel_Debug);
    }
  } else if (std::exchange(heartbeat_failure_told_, false)) {
    // The failures only ever grow until a heartbeat is taken or written:
    // fewer than the give-up's count mean the list is heard again.
    Log(ctx, nullptr, __func__, __LINE__, "heartbeats are taken again after a heartbeat failure",
        LogLevel_Info);
  }
  if (state_->leader_change_failed) {
    Log(ctx, nullptr, __func__, __LINE__, "leader change failure, aborting", LogLevel_Error);
    heartbeat_listener_->OnHeartbeatFailure(ctx, state_->hb_last_fail_msg,
                                            {static_cast<HeartbeatFailureServerReason>(2)});
    return true;
  }
  return false;
}

}  // namespace jexobase::lpl
