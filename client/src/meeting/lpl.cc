#include "meeting/lpl.h"

#include <string>
#include <utility>

#include "api/meeting_key.h"
#include "client/meeting_crypto.pb.h"
#include "core/context.h"
#include "core/internal_error.h"
#include "core/log_level.h"
#include "core/proto_serialize.h"
#include "core/require_worker_thread.h"
#include "core/set_meeting_value_exception.h"
#include "core/trace_logger.h"
#include "meeting/meeting_crypto_e2ee.h"
#include "runtime/clock.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "runtime/meeting_tasks.h"
#include "util/duration_format.h"
#include "util/hex.h"
#include "util/time_format.h"
#include "zududur/cpp/public_key_hex.h"
#include "zududur/cpp/wipers.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::lpl {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int32_t kGiveUpFailures = 10;
constexpr std::int64_t kGiveUpAfterNs = 100 * kNanosPerSecond;
constexpr std::int64_t kMaxElapsedTimeDiffNs = 15 * kNanosPerSecond;

const char* boolText(bool value) { return value ? "true" : "false"; }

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
  state_->reset_fails(GetClock()->UTCnow());
  worker_thread_ = std::make_unique<Thread>("lpl_worker", &Runner::workerLoop, this);
}

// An owner that did not shut the runner down would otherwise destroy a
// running thread, which ends the process.
Runner::~Runner() {
  if (worker_thread_ && worker_thread_->joinable()) {
    Shutdown(worker_ctx_);
  }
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
  return !li_.leader.SamePerson(ParticipantInfoUser()) && !is_leader_ && !recvd_hbs_.empty();
}

bool Runner::hasPendingLink() const { return next_ && next_->participant_size() != 0; }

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
  std::int64_t next_hb_time = 0;
  std::int64_t next_wakeup_time = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t now = clock->UTCnow();
    next_hb_time = now + heartbeat_ns;
    next_wakeup_time = now + wakeup_ns;
  }
  const auto has_work = [this] {
    if (should_shutdown_) return true;
    const bool work = hasPendingSetLeaderLocked() || hasPendingHbLocked() || force_heartbeat_;
    return work && !isWorkerLoopStalled();
  };
  while (true) {
    ctx->ResetLogTrace();
    std::unique_lock<std::mutex> lock(mutex_);
    const bool is_timeout = !clock->cond_wait_until(&cv_, lock, next_wakeup_time, has_work);
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("waking up is_timeout=") + (is_timeout ? "1" : "0") +
            "; hasPendingSetLeaderLocked()=" + (hasPendingSetLeaderLocked() ? "1" : "0") +
            "; hasPendingHbLocked()=" + boolText(hasPendingHbLocked()) + "; hasPendingLink()=" +
            boolText(hasPendingLink()) + "; should_shutdown_=" + boolText(should_shutdown_) +
            "; force_heartbeat_=" + boolText(force_heartbeat_) +
            "; state_->mk_seqno=" + std::to_string(state_->mk_seqno) +
            "; last_broadcast_gen_=" + std::to_string(last_broadcast_gen_) +
            "; is_leader_=" + boolText(is_leader_) + "; next_hb_time=" + fmtTime(next_hb_time),
        LogLevel_Debug);
    if (should_shutdown_) {
      failBootstrapOnShutdown();
      return;
    }
    if (is_timeout) {
      next_wakeup_time += wakeup_ns;
      const std::int64_t now = clock->UTCnow();
      const bool gen_change = last_broadcast_gen_ != state_->mk_seqno;
      if (now >= next_hb_time) {
        next_hb_time = now + heartbeat_ns;
      } else if (is_leader_ && (hasPendingLink() || gen_change)) {
        Log(ctx, nullptr, __func__, __LINE__,
            std::string("allowing early loop run: hasPendingLink: ") + boolText(hasPendingLink()) +
                " gen_change: " + boolText(gen_change),
            LogLevel_Debug);
        next_hb_time = now + heartbeat_ns;
      } else {
        continue;
      }
    }
    if (runPassLocked(ctx, lock) && giveUpLocked(ctx)) {
      return;
    }
  }
}

bool Runner::runPassLocked(const std::shared_ptr<Context>& ctx,
                           std::unique_lock<std::mutex>& lock) {
  try {
    if (hasPendingSetLeaderLocked()) {
      setLeaderInfoLocked(ctx, lock);
      fulfillStatePromiseForTests();
      pushToAsyncQueueForTests(ctx);
      return false;
    }
    if (li_.leader.SamePerson(ParticipantInfoUser())) {
      fulfillStatePromiseForTests();
      return false;
    }
    checkServerMeetingLock(ctx);
    checkMeetingLockRequest(ctx, li_);
    force_heartbeat_ = false;
    if (is_leader_) {
      try {
        broadcast(ctx, lock, BroadcastCoalesceMode::Auto);
      } catch (const SetMeetingValueException&) {
        Log(ctx, nullptr, __func__, __LINE__,
            "unable to set heartbeat meeting value, forcing heartbeat", LogLevel_Info);
        force_heartbeat_ = true;
        throw;
      }
    } else {
      if (recvd_hbs_.empty()) {
        throw HeartbeatException(
            "missed heartbeat, leader: " + li_.leader.get_participant().printf(),
            static_cast<HeartbeatFailureServerReason>(20));
      }
      const client::LPLHeartbeat hb = recvd_hbs_.front();
      recvd_hbs_.pop_front();
      Log(ctx, nullptr, __func__, __LINE__,
          "verifying heartbeat: t: " + std::to_string(hb.data().counter()) +
              " recvd_hbs_.size(): " + std::to_string(recvd_hbs_.size()),
          LogLevel_Debug);
      verifyAndApplyHeartbeat(ctx, li_, hb, MonotonicTimestampOptions::Check, lock);
    }
    pushToAsyncQueueForTests(ctx);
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
  fulfillStatePromiseForTests();
  return true;
}

bool Runner::giveUpLocked(const std::shared_ptr<Context>& ctx) {
  if (state_->hb_fails >= kGiveUpFailures) {
    const std::chrono::nanoseconds elapsed(GetClock()->UTCnow() - state_->hb_fails_reset_time);
    if (elapsed.count() >= kGiveUpAfterNs) {
      Log(ctx, nullptr, __func__, __LINE__,
          "heartbeat failure, aborting (time: " + fmtDuration(elapsed) + ")", LogLevel_Error);
      heartbeat_listener_->OnHeartbeatFailure(ctx, state_->hb_last_fail_msg,
                                              state_->hb_fail_reasons);
      return true;
    }
    Log(ctx, nullptr, __func__, __LINE__,
        "not aborting because of heartbeat failure, not enough time passed: " +
            fmtDuration(elapsed),
        LogLevel_Debug);
  }
  if (state_->leader_change_failed) {
    Log(ctx, nullptr, __func__, __LINE__, "leader change failure, aborting", LogLevel_Error);
    heartbeat_listener_->OnHeartbeatFailure(ctx, state_->hb_last_fail_msg,
                                            {static_cast<HeartbeatFailureServerReason>(2)});
    return true;
  }
  return false;
}

// ---- leadership, heartbeats, key rotation and shutdown ----

void Runner::OnLeaderChange(const std::shared_ptr<Context>& ctx,
                            const std::pair<LeaderInfo, LeaderInfo>& change) {
  RequireWorkerThread(*ctx, "OnLeaderChange", __LINE__);
  const TraceLogger trace(ctx, change.first.leader.printf(), this, __func__, __LINE__);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (change.first.leader.SamePerson(ParticipantInfoUser())) {
      Log(ctx, nullptr, __func__, __LINE__, "ignoring blank leader change", LogLevel_Debug);
      return;
    }
    if (change.first.leader.SamePerson(li_.leader)) {
      Log(ctx, nullptr, __func__, __LINE__, "leader unchanged", LogLevel_Debug);
      return;
    }
    pending_set_leader_ = true;
    li_ = change.first;
    prev_li_ = change.second;
  }
  GetClock()->cond_notify_one(&cv_);
}

void Runner::setLeaderInfoLocked(const std::shared_ptr<Context>& ctx,
                                 std::unique_lock<std::mutex>& lock) {
  const TraceLogger trace(ctx, li_.leader.printf_short(), this, __func__, __LINE__);
  // A locked meeting follows no leader it does not already list.
  if (state_->is_locked && !state_->existingParticipant(li_.leader) &&
      !getNext()->existingParticipant(li_.leader)) {
    Log(ctx, nullptr, __func__, __LINE__,
        "new leader is not in the meeting, dropping out of the meeting: li.leader: " +
            li_.leader.printf(),
        LogLevel_Error);
    state_->leader_change_failed = true;
    throw InternalError(7004, "Meeting locked policy violated, new leader rejected.",
                        EXT_CODE_NONE);
  }
  pending_set_leader_ = false;
  tail_link_hash_.clear();
  is_leader_ = me_.SamePerson(li_.leader);
  elapsed_time_checker_.Reset();
  try {
    if (is_leader_) {
      bootstrapLeader(ctx, lock);
    } else {
      bootstrapFollower(ctx, lock);
    }
  } catch (const std::exception&) {
    // Whoever waits for the bootstrap learns why it failed; the loop counts
    // the failure.
    if (!bootstrap_status_->IsResolved()) {
      bootstrap_status_->SetException(std::current_exception());
    }
    throw;
  }
  if (!bootstrap_status_->IsResolved()) {
    bootstrap_status_->SetValue(Empty{});
  }
}

void Runner::bootstrapLeader(const std::shared_ptr<Context>& ctx,
                             std::unique_lock<std::mutex>& lock) {
  const auto bctx = bootstrapCtx(ctx);
  const TraceLogger trace(bctx, "previous leader: " + prev_li_.leader.printf(), this, __func__,
                          __LINE__);
  bootstrapLeaderInitAndBroadcast(bctx, lock);
}

void Runner::bootstrapLeaderInitAndBroadcast(const std::shared_ptr<Context>& ctx,
                                             std::unique_lock<std::mutex>& lock) {
  const TraceLogger trace(ctx, "bootstrapLeaderInitAndBroadcast", this, __func__, __LINE__);
  if (in_use_generation_ && *in_use_generation_ > state_->mk_seqno) {
    state_->mk_seqno = *in_use_generation_;
  }
  broadcast(ctx, lock, BroadcastCoalesceMode::Force);
}

void Runner::bootstrapFollower(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>&) {
  const auto bctx = bootstrapCtx(ctx);
  const TraceLogger trace(bctx, "bootstrapFollower", this, __func__, __LINE__);
  opic_sender_.SetLeader(bctx, li_.leader);
}

std::shared_ptr<AsyncValueReader<Empty>> Runner::GetBootstrapStatus() const {
  return bootstrap_status_;
}

void Runner::OnLPLHeartbeat(const std::shared_ptr<Context>& ctx, const client::LPLHeartbeat& hb) {
  RequireWorkerThread(*ctx, "OnLPLHeartbeat", __LINE__);
  const TraceLogger trace(ctx, "t: " + std::to_string(hb.data().counter()), this, __func__,
                          __LINE__);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (is_leader_) {
      try {
        verifyHeartbeatPrevHash(ctx, hb);
      } catch (const std::exception& e) {
        Log(ctx, nullptr, __func__, __LINE__,
            std::string("failed to verify heartbeat prev hash as the leader? ") + e.what(),
            LogLevel_Error);
      }
      recvd_hbs_.clear();
      return;
    }
    recvd_hbs_.push_back(hb);
    Log(ctx, nullptr, __func__, __LINE__, "recvd_hbs_.size(): " + std::to_string(recvd_hbs_.size()),
        LogLevel_Debug);
  }
  GetClock()->cond_notify_one(&cv_);
}

void Runner::verifyHeartbeatPrevHash(const std::shared_ptr<Context>& ctx,
                                     const client::LPLHeartbeat& hb) {
  verifiedLastHeartbeatInfo received(hb);
  if (verified_last_hb_) {
    // The leader meets its own heartbeat again when the host echoes it.
    if (*verified_last_hb_ == received) {
      return;
    }
    const auto expected = verified_last_hb_->get_hash();
    const std::string& prev = hb.data().annex_1().previous_heartbeat_hash();
    const bool matches = hb.data().annex_1().has_previous_heartbeat_hash() &&
                         prev == std::string(expected.begin(), expected.end());
    if (!matches) {
      if (hb_chain_failures_left_ == 0) {
        throw HeartbeatException(
            "previous heartbeat hash mismatch, expected: " + hexEncodeUnchecked(expected),
            static_cast<HeartbeatFailureServerReason>(3));
      }
      --hb_chain_failures_left_;
      Log(ctx, nullptr, __func__, __LINE__,
          "tolerating previous heartbeat hash mismatch, expected: " + hexEncodeUnchecked(expected),
          LogLevel_Info);
    }
  }
  verified_last_hb_ = std::move(received);
}

std::vector<client::LPLChainLink> Runner::verifyAndApplyHeartbeat(const std::shared_ptr<Context>&,
                                                                  const LeaderInfo& li,
                                                                  const client::LPLHeartbeat&,
                                                                  MonotonicTimestampOptions,
                                                                  std::unique_lock<std::mutex>&) {
  // Followers cannot check the leader's chain yet: a received heartbeat is
  // a failure, so a follower gives up by the loop's rule as if none came.
  throw HeartbeatException(
      "heartbeat verification unavailable, leader: " + li.leader.get_participant().printf(),
      static_cast<HeartbeatFailureServerReason>(3));
}

void Runner::onHeartbeatException(const std::shared_ptr<Context>& ctx,
                                  const HeartbeatException& e) {
  state_->hb_fails += 1;
  state_->hb_fail_msg += e.what();
  state_->hb_last_fail_msg = e.what();
  state_->hb_fail_reasons.push_back(e.get_reason());
  const std::chrono::nanoseconds since_reset(GetClock()->UTCnow() - state_->hb_fails_reset_time);
  Log(ctx, nullptr, __func__, __LINE__,
      "msg(" + std::to_string(state_->hb_fails) + ") (" + fmtDuration(since_reset) + ") " +
          e.what(),
      LogLevel_Info);
}

std::vector<std::string> Runner::fetchBreakoutRoomParentDeviceKeys(
    const std::shared_ptr<Context>&) {
  // The parent meeting's list cannot be read yet, so no breakout-room list
  // can be confirmed.
  throw HeartbeatException("breakout room parent device keys unavailable",
                           static_cast<HeartbeatFailureServerReason>(3));
}

void Runner::OnKeyRotation(const std::shared_ptr<Context>& ctx, const std::uint32_t& generation,
                           const std::chrono::milliseconds& delay) {
  RequireWorkerThread(*ctx, "OnKeyRotation", __LINE__);
  const TraceLogger trace(ctx, "generation: " + hexEncodeIntWithPrefix(generation), this, __func__,
                          __LINE__);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (in_use_generation_ && *in_use_generation_ >= generation) {
      Log(ctx, nullptr, __func__, __LINE__,
          "(check in-use) ignoring old generation, currently in use: " +
              std::to_string(*in_use_generation_),
          LogLevel_Debug);
      return;
    }
    const std::optional<std::uint32_t> previous = in_use_generation_;
    in_use_generation_ = generation;
    // The leader's list belongs to the newest generation it started; its
    // next heartbeat announces it.
    if (is_leader_ && generation > state_->mk_seqno) {
      Log(ctx, nullptr, __func__, __LINE__,
          "setting generation: " + hexEncodeIntWithPrefix(generation), LogLevel_Debug);
      state_->mk_seqno = generation;
      wake = true;
    }
    drainRemovalQueueLocked(ctx);
    // A generation is in use only once the media crypto has its key; else
    // the rotation that comes with the key must not be ignored.
    if (!notifyKeyRotation(ctx, generation, delay)) {
      in_use_generation_ = previous;
    }
  }
  if (wake) {
    GetClock()->cond_notify_one(&cv_);
  }
}

bool Runner::notifyKeyRotation(const std::shared_ptr<Context>& ctx, std::uint32_t generation,
                               std::chrono::milliseconds delay) {
  Log(ctx, nullptr, __func__, __LINE__, "gen: " + std::to_string(generation), LogLevel_Debug);
  const std::string failed = "failed to notify Jexo app about key rotation: ";
  if (delay.count() < 0) {
    Log(ctx, nullptr, __func__, __LINE__,
        failed + "negative delay: " + std::to_string(delay.count()) + "ms", LogLevel_Error);
    return false;
  }
  const auto delay_ms = static_cast<std::uint64_t>(delay.count());
  try {
    media_crypto_->Schedule(generation, delay_ms);
    MeetingKey key = media_crypto_->GetMeetingKey(generation);
    const jexobox::util::BytesWiper key_wiper{&key.key};
    client::MeetingCryptoMessage message;
    auto* e2ee_mk = message.mutable_e2ee_mk();
    const jexobox::util::StringWiper message_key_wiper{e2ee_mk->mutable_key()};
    e2ee_mk->set_key(key.key.data(), key.key.size());
    e2ee_mk->set_generation(generation);
    e2ee_mk->set_delay_ms(delay_ms);
    e2ee_mk->set_meeting_id(meeting_desc_.meeting_id);
    e2ee_mk->set_meeting_uuid(meeting_desc_.meeting_uuid);
    std::string bytes = protoSerializeToString(message);
    const jexobox::util::StringWiper bytes_wiper{&bytes};
    mk_sender_.SendMeetingKeyMessage(ctx, bytes);
    GetManager()->PushTask(
        ctx, std::make_unique<OnKeyRotationTask>(app_, meeting_desc_, me_.get_participant(),
                                                 generation, delay_ms));
    std::call_once(mk_ready_once_, [&] {
      Log(ctx, nullptr, __func__, __LINE__, "send meeting key ready callback", LogLevel_Debug);
      GetManager()->PushTask(
          ctx, std::make_unique<OnMeetingKeyReadyTask>(app_, meeting_desc_, me_.get_participant()));
    });
    return true;
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__, failed + e.what(), LogLevel_Error);
    return false;
  }
}

bool Runner::ShouldRekeyOnRosterChange(const std::shared_ptr<Context>& ctx) {
  std::lock_guard<std::mutex> lock(mutex_);
  Log(ctx, nullptr, __func__, __LINE__,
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
    SetMeetingLock(ctx, true);
  }
  GetClock()->cond_notify_one(&cv_);
}

void Runner::InitiateMCMCryptoSession(const std::shared_ptr<Context>& ctx,
                                      const std::uint64_t& id) {
  mk_sender_.SessionInitiated(ctx, id);
}

void Runner::EndMCMCryptoSession(const std::shared_ptr<Context>& ctx, const std::uint64_t& id) {
  mk_sender_.SessionDestructed(ctx, id);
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
  GetClock()->cond_notify_one(&cv_);
  if (worker_thread_->joinable()) {
    worker_thread_->join();
  }
  // A loop that gave up before it saw the shutdown left the bootstrap open.
  failBootstrapOnShutdown();
  Log(ctx, nullptr, __func__, __LINE__, "shutting down OPIC sender", LogLevel_Info);
  opic_sender_.Shutdown(ctx);
}

bool Runner::isBootstrapCtx(const std::shared_ptr<Context>& ctx) {
  return ctx->GetBoolValue(kBootstrapCtxKey).value_or(false);
}

std::shared_ptr<Context> Runner::bootstrapCtx(const std::shared_ptr<Context>& ctx) {
  auto clone = ctx->Clone();
  clone->SetBoolValue(kBootstrapCtxKey, true);
  return clone;
}

void Runner::failBootstrapOnShutdown() {
  if (!bootstrap_status_->IsResolved()) {
    bootstrap_status_->SetException(
        std::make_exception_ptr(InternalError(1, "bootstrap won't happen since LPL has shutdown",
                                              static_cast<InternalErrorExtendedCode>(85))));
  }
}

}  // namespace jexobase::lpl
