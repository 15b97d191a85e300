#include <stdexcept>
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
#include "meeting/lpl.h"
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

std::vector<client::LPLChainLink> Runner::bootstrapLeaderInitAndBroadcast(
    const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock) {
  const TraceLogger trace(ctx, "bootstrapLeaderInitAndBroadcast", this, __func__, __LINE__);
  if (in_use_generation_ && *in_use_generation_ > state_->mk_seqno) {
    state_->mk_seqno = *in_use_generation_;
  }
  broadcast(ctx, lock, BroadcastCoalesceMode::Force);
  return {};  // PLACEHOLDER: the previous leader's heartbeat is not taken over yet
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

std::size_t Runner::NumQueuedHeartbeats() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase::lpl
