#include "meeting/rekey_controller.h"

#include <chrono>
#include <exception>
#include <limits>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error_desc.h"
#include "core/exception_to_error_desc.h"
#include "core/lines_after_lock.h"
#include "core/log_level.h"
#include "core/take_down.h"
#include "core/trace_logger.h"
#include "meeting/i_rekeyer.h"
#include "meeting/lpl.h"
#include "runtime/global_context.h"
#include "util/bool_text.h"

namespace jexobase {

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000LL;
constexpr std::int64_t kPeriodicInterval = 300LL * kNanosPerSecond;
constexpr std::chrono::milliseconds kPauseAfterFailure(300);

// t + seconds, held at the ends of the scale instead of wrapping.
std::int64_t secondsAfter(std::int64_t t, std::int64_t seconds) {
  std::int64_t nanos = 0;
  std::int64_t sum = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &nanos) ||
      __builtin_add_overflow(t, nanos, &sum)) {
    return seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                       : std::numeric_limits<std::int64_t>::max();
  }
  return sum;
}

}  // namespace

RekeyController::RekeyController(const std::shared_ptr<Context>& ctx, GlobalContext* gctx,
                                 IRekeyer& rekeyer, lpl::Runner& lpl)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "RekeyController"),
      worker_ctx_(ctx->CloneToWorker()),
      rekeyer_(&rekeyer),
      lpl_(&lpl) {}

RekeyController::~RekeyController() { Shutdown(worker_ctx_); }

void RekeyController::Setup(const std::shared_ptr<Context>& ctx) {
  // The line reaches the host after the lock is released: on a main-thread
  // context it reaches it at once, and the host may call back in.
  const char* line = "starting";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutdown_) {
      line = "already shutdown, returning";
    } else if (started_) {
      line = "already started, returning";
    } else {
      next_rekey_at_ = GetClock()->MonotonicTime() + kPeriodicInterval;
      thread_ = std::make_unique<Thread>("rekey_worker", &RekeyController::rekeyLoop, this);
      started_ = true;
    }
  }
  Log(ctx, nullptr, "Setup", __LINE__, line, LogLevel_Info);
}

bool RekeyController::ScheduleRekeyForJoin(const std::shared_ptr<Context>& ctx) {
  // Asked before the lock: the list's answer writes a line of its own.
  bool const roster_rekey = lpl_->ShouldRekeyOnRosterChange(ctx);
  LinesAfterLock lines(*this, ctx);
  std::lock_guard<std::mutex> lock(mutex_);
  std::int64_t const now = GetClock()->MonotonicTime();
  bool const rekey_now = now >= timeoutAfterLastRekeyLocked();
  if (!rekey_now && !roster_rekey) {
    return false;
  }
  next_rekey_at_ = now;
  lines.Log("ScheduleRekeyForJoin", __LINE__,
            "scheduled rekey: " + FmtCivilTimeOf(*GetClock(), next_rekey_at_) +
                " rekey_now: " + boolText(rekey_now),
            LogLevel_Debug);
  wake();
  return true;
}

void RekeyController::ScheduleRekeyForLeave(const std::shared_ptr<Context>& ctx) {
  LinesAfterLock lines(*this, ctx);
  std::lock_guard<std::mutex> lock(mutex_);
  std::int64_t const target = timeoutAfterLastRekeyLocked();
  if (target >= next_rekey_at_) {
    return;
  }
  next_rekey_at_ = target;
  lines.Log("ScheduleRekeyForLeave", __LINE__,
            "scheduled rekey: " + FmtCivilTimeOf(*GetClock(), target), LogLevel_Debug);
  wake();
}

void RekeyController::ForceRekey(const std::shared_ptr<Context>& ctx) {
  TraceLogger trace(ctx, "ForceRekey", this, "ForceRekey", __LINE__);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    next_rekey_at_ = GetClock()->MonotonicTime();
  }
  wake();
}

void RekeyController::SetRekeyTimeout(std::int64_t seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  rekey_timeout_ = seconds;
}

void RekeyController::Shutdown(const std::shared_ptr<Context>& ctx) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Nothing is logged when there is nothing to stop: the destructor of a
  // meeting released after its facade ends here, and the logger is gone.
  if (!started_) {
    return;
  }
  shutdown_ = true;
  started_ = false;
  lock.unlock();
  const TraceLogger trace(ctx, "Shutdown", this, "Shutdown", __LINE__);
  Log(ctx, nullptr, "Shutdown", __LINE__, "notifying and joining thread", LogLevel_Debug);
  wake();
  // A pass waiting for the host ends at once: the host's thread may itself
  // be waiting, inside a call of this meeting, for the Leave that joins it.
  worker_ctx_->Cancel();
  if (thread_ && thread_->joinable()) {
    thread_->join();
  }
}

void RekeyController::rekeyLoop() {
  TraceLogger trace(worker_ctx_, "rekeyLoop", this, "rekeyLoop", __LINE__);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!waitForDuePassLocked(lock)) {
        return;
      }
      std::int64_t const t = GetClock()->MonotonicTime();
      last_rekey_at_ = t;
      next_rekey_at_ = t + kPeriodicInterval;
    }
    Log(worker_ctx_, nullptr, "rekeyLoop", __LINE__, "rekey needed, running", LogLevel_Info);
    try {
      rekeyer_->Rekey(worker_ctx_);
    } catch (...) {
      std::exception_ptr const failure = std::current_exception();
      ErrorDesc const error = ExceptionToErrorDesc("rekeyLoop", failure);
      if (isShutDown()) {
        // The shutdown cancelled the pass: no failure, and no pass after it.
        Log(worker_ctx_, nullptr, "rekeyLoop", __LINE__,
            "the meeting is left: the pass ends: " + error.get_error_msg(), LogLevel_Info);
        return;
      }
      // A pass the meeting's leave ended is no failure, and wants no other.
      if (IsTakeDown(failure)) {
        Log(worker_ctx_, nullptr, "rekeyLoop", __LINE__,
            "rekey ended by the meeting's take-down: " + error.get_error_msg(), LogLevel_Info);
        continue;
      }
      Log(worker_ctx_, nullptr, "rekeyLoop", __LINE__,
          "failed to rekey (forcing another pass): " + error.get_error_msg(), LogLevel_Error);
      if (pauseAfterFailure()) {
        ForceRekey(worker_ctx_);
      }
    }
  }
}

bool RekeyController::waitForDuePassLocked(std::unique_lock<std::mutex>& lock) {
  IClock* clock = GetClock();
  for (;;) {
    // A request that moves the due time earlier ends this wait, so that the
    // next one is armed at the new time instead of the old.
    std::int64_t const due = next_rekey_at_;
    clock->cond_wait_for(&wake_cv_, lock, TimeUntil(*clock, due), [&] {
      return shutdown_ || next_rekey_at_ < due || clock->MonotonicTime() >= next_rekey_at_;
    });
    if (shutdown_) {
      return false;
    }
    if (clock->MonotonicTime() >= next_rekey_at_) {
      return true;
    }
  }
}

bool RekeyController::isShutDown() {
  std::lock_guard<std::mutex> lock(mutex_);
  return shutdown_;
}

bool RekeyController::pauseAfterFailure() {
  std::unique_lock<std::mutex> lock(mutex_);
  GetClock()->cond_wait_for(&wake_cv_, lock, kPauseAfterFailure, [this] { return shutdown_; });
  return !shutdown_;
}

std::int64_t RekeyController::timeoutAfterLastRekeyLocked() const {
  return secondsAfter(last_rekey_at_, rekey_timeout_);
}

void RekeyController::wake() { GetClock()->cond_notify_all(&wake_cv_); }

}  // namespace jexobase
