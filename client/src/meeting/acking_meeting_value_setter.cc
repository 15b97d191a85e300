/*
 * Writes meeting values through the host and, in the blocking calls, waits until each value is
 * reported back. A blocking call registers one Ack per value in waiters_, hands the batch to the
 * host, then sleeps on settled_; OnMeetingValueChanged confirms a matching Ack and Shutdown fails
 * those still waiting. The Acks belong to the waiting call and waiters_ only points to them;
 * mutex_ guards the table, the Ack states and shutdown_. The async calls hand their values over
 * and register nothing.
 */
#include "meeting/acking_meeting_value_setter.h"

#include <gsl/util>
#include <limits>

#include "core/clock.h"
#include "core/context.h"
#include "core/hex.h"
#include "core/host_wait_check.h"
#include "core/internal_error.h"
#include "core/lines_after_lock.h"
#include "core/meeting_left_exception.h"
#include "core/require_worker_thread.h"
#include "core/set_meeting_value_exception.h"
#include "core/trace_logger.h"
#include "meeting/hand_meeting_values_to_host.h"
#include "runtime/i_jexo_app_adapter.h"
#include "zududur/cpp/hashes.h"

namespace jexobase {
namespace {

constexpr auto kExtCodeDuplicateWaiterKey = static_cast<InternalErrorExtendedCode>(89);

// Shown in logs and part of the waiter key; the bytes are as written, without
// the version byte.
std::string valueHash(const std::vector<std::uint8_t>& value) {
  return hexEncodeUnchecked(jexobox::sha256::sha256(value));
}

// A time-out too long for nanoseconds waits for as long as the clock can.
std::chrono::nanoseconds timeoutDuration(std::int64_t seconds) {
  // The limit is 9223372036 whole seconds: that many still convert, while 9223372037 would
  // overflow and is replaced by the maximum.
  constexpr std::int64_t kLongest =
      std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1000000000;
  if (seconds > kLongest) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(seconds);
}

}  // namespace

AckingMeetingValueSetter::AckingMeetingValueSetter(IJexoMeetingApp* app, IJexoAppAdapter* ja,
                                                   IClock* clock, ILogger* logger)
    : LabelingLogger(logger, "AckingMeetingValueSetter"), app_(app), ja_(ja), clock_(clock) {}

void AckingMeetingValueSetter::SetMeetingValue(const std::shared_ptr<Context>& ctx,
                                               const MeetingDesc& desc,
                                               const MeetingParticipant& me, const std::string& key,
                                               const std::vector<std::uint8_t>& value) {
  SetMeetingValue(ctx, desc, me, key, value, {}, default_timeout_);
}

void AckingMeetingValueSetter::SetMeetingValue(const std::shared_ptr<Context>& ctx,
                                               const MeetingDesc& desc,
                                               const MeetingParticipant& me, const std::string& key,
                                               const std::vector<std::uint8_t>& value,
                                               const std::vector<std::uint8_t>& old_value,
                                               std::int64_t timeout_seconds) {
  SetMeetingValues(ctx, desc, me, {OutboundMeetingValue(key, value, old_value, timeout_seconds)});
}

void AckingMeetingValueSetter::SetMeetingValues(const std::shared_ptr<Context>& ctx,
                                                const MeetingDesc& desc,
                                                const MeetingParticipant& me,
                                                const std::vector<OutboundMeetingValue>& values) {
  // False stands for a time-out and for shut-down alike, so the flag is read afterwards to choose
  // the exception. A time-out that finds the flag already set counts as a leave. The InternalError
  // for a duplicate passes through unchanged.
  if (!setMeetingValues(ctx, desc, me, values)) {
    bool left = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      left = shutdown_;
    }
    // A meeting being left refuses its writes: that is the leave's doing,
    // not a store that failed to answer.
    if (left) {
      Log(ctx, nullptr, "SetMeetingValues", __LINE__, "the meeting is left: nothing is written",
          LogLevel_Info);
      throw MeetingLeftException();
    }
    Log(ctx, nullptr, "SetMeetingValues", __LINE__, "failed to set meeting value after timeout",
        LogLevel_Error);
    // After a time-out the values are already with the host, so they may still take effect
    // although the caller sees a failure.
    throw SetMeetingValueException();
  }
}

void AckingMeetingValueSetter::SetMeetingValueAsync(const std::shared_ptr<Context>& ctx,
                                                    const MeetingDesc& desc,
                                                    const MeetingParticipant& me,
                                                    const std::string& key,
                                                    const std::vector<std::uint8_t>& value,
                                                    const std::vector<std::uint8_t>& old_value) {
  // No Ack is registered, so the caller does not learn whether the value arrived.
  HandMeetingValuesToHost(*ja_, app_, ctx, desc, me,
                          {OutboundMeetingValue(key, value, old_value, default_timeout_)});
}

void AckingMeetingValueSetter::SetMeetingValueAsync(const std::shared_ptr<Context>& ctx,
                                                    const MeetingDesc& desc,
                                                    const MeetingParticipant& me,
                                                    const std::string& key,
                                                    const std::vector<std::uint8_t>& value) {
  SetMeetingValueAsync(ctx, desc, me, key, value, {});
}

void AckingMeetingValueSetter::SetMeetingValuesAsync(
    const std::shared_ptr<Context>& ctx, const MeetingDesc& desc, const MeetingParticipant& me,
    const std::vector<OutboundMeetingValue>& values) {
  HandMeetingValuesToHost(*ja_, app_, ctx, desc, me, values);
}

bool AckingMeetingValueSetter::setMeetingValues(const std::shared_ptr<Context>& ctx,
                                                const MeetingDesc& desc,
                                                const MeetingParticipant& me,
                                                const std::vector<OutboundMeetingValue>& values) {
  // The call blocks until echoes arrive on another thread. It must therefore run on a worker and
  // hold no mutex, since a lock that the echo's path needs would keep the echo from coming.
  RequireWorkerThread(*ctx, "setMeetingValues", __LINE__);
  CheckNoMutexHeldForHostWait("meeting value echo");
  const TraceLogger trace(ctx, "posting " + std::to_string(values.size()) + " keys", this,
                          "setMeetingValues", __LINE__);

  // Reserved, so that the table's pointers into acks stay valid.
  std::vector<Ack> acks;
  // These vectors and acks run parallel to values: index i means the same value in each.
  std::vector<std::string> waiter_keys;
  std::vector<std::string> hashes;
  std::vector<std::int64_t> timeouts;
  acks.reserve(values.size());
  waiter_keys.reserve(values.size());
  hashes.reserve(values.size());
  timeouts.reserve(values.size());
  // Removes only what this call registered: an entry under the same key may
  // belong to another call, once an echo has taken this call's entry away.
  const auto unregister = gsl::finally([&] {
    // The mutex must be free when this runs. It is, because both locks below are declared later
    // and so released first on return or throw. acks is declared earlier and still alive, so no
    // pointer to a dead Ack stays in waiters_.
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < acks.size(); ++i) {
      auto it = waiters_.find(waiter_keys[i]);
      if (it != waiters_.end() && it->second == &acks[i]) waiters_.erase(it);
    }
  });

  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested under the same lock as the registration: Shutdown has either run before and is seen
    // here, or comes later and finds the Acks in the table.
    if (shutdown_) {
      Log(ctx, nullptr, "setMeetingValues", __LINE__, "shutdown, bailing", LogLevel_Debug);
      return false;
    }
    for (const auto& value : values) {
      const std::string key = value.get_key();
      const std::vector<std::uint8_t> bytes = value.get_value();
      hashes.push_back(valueHash(bytes));
      Log(ctx, nullptr, "setMeetingValues", __LINE__,
          "key: " + key + " size: " + std::to_string(bytes.size()) + " hash: " + hashes.back(),
          LogLevel_Debug);
      acks.emplace_back();
      // The hash is part of the key, so writes of different bytes to one meeting key can wait side
      // by side, while the same bytes twice collide.
      waiter_keys.push_back(desc.meeting_uuid + key + hashes.back());
      timeouts.push_back(value.get_timeout());
      // The table holds one Ack per waiter key, and an echo settles just that one. A collision,
      // within this batch or with another call, throws before anything is handed to the host;
      // unregister then takes back the entries made so far.
      if (!waiters_.emplace(waiter_keys.back(), &acks.back()).second) {
        Log(ctx, nullptr, "setMeetingValues", __LINE__, "duplicate key found, throwing an error",
            LogLevel_Debug);
        throw InternalError(1, "duplicate key found for setMeetingValues",
                            kExtCodeDuplicateWaiterKey);
      }
    }
  }

  // Every waiter is registered before the first write, so no echo is missed.
  HandMeetingValuesToHost(*ja_, app_, ctx, desc, me, values);

  // The mutex is free during the hand-over, so an echo that arrives meanwhile can already settle
  // its Ack.
  std::unique_lock<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < acks.size(); ++i) {
    const Ack& ack = acks[i];
    // Other calls share settled_, so the test looks at this Ack alone. Each wait starts its own
    // full time-out once the one before has ended: with two values of 10 seconds each, echoes
    // after 9 and 18 seconds both count.
    if (!clock_->cond_wait_for(&settled_, lock, timeoutDuration(timeouts[i]),
                               [&ack] { return ack.state != Ack::State::kWaiting; })) {
      Log(ctx, nullptr, "setMeetingValues", __LINE__,
          "timeout waiting for ack on key: " + values[i].get_key() + " vhash: " + hashes[i],
          LogLevel_Debug);
      // The first time-out ends the whole batch, even if later values are confirmed already. An
      // echo that comes after unregister finds no entry.
      return false;
    }
    // Shutdown sets this state and wakes the wait ahead of its time-out.
    if (ack.state == Ack::State::kFailed) {
      Log(ctx, nullptr, "setMeetingValues", __LINE__,
          "exception from SetMeetingValue future: " + ack.error, LogLevel_Debug);
      return false;
    }
  }
  // An empty list gets here too: it has nothing to wait for and counts as success.
  Log(ctx, nullptr, "setMeetingValues", __LINE__,
      std::to_string(values.size()) + " keys posted successfully", LogLevel_Debug);
  return true;
}

void AckingMeetingValueSetter::OnMeetingValueChanged(const std::shared_ptr<Context>& ctx,
                                                     const MeetingDesc& desc,
                                                     const std::string& key,
                                                     const std::vector<std::uint8_t>& value) {
  // An echo comes on the host's thread: its lines reach the host at once,
  // and the host may call back in.
  LinesAfterLock lines(*this, ctx);
  // Declared after lines, so the mutex is released before lines is destroyed; the other order
  // would destroy lines with the mutex still held.
  std::lock_guard<std::mutex> lock(mutex_);
  // Saves hashing the value when no call is waiting.
  if (waiters_.empty()) return;
  const std::string hash = valueHash(value);
  lines.Log("OnMeetingValueChanged", __LINE__,
            "received key: " + key + " hash: " + hash +
                " waiters.size(): " + std::to_string(waiters_.size()),
            LogLevel_Debug);
  // Meeting, key and bytes must all match, joined in the same order as at registration. Who set
  // the value is not compared, so the same bytes from another participant confirm the write too,
  // while different bytes leave the waiter waiting.
  auto it = waiters_.find(desc.meeting_uuid + key + hash);
  if (it == waiters_.end()) {
    lines.Log("OnMeetingValueChanged", __LINE__, "missed key: " + key + " vhash: " + hash,
              LogLevel_Debug);
    return;
  }
  lines.Log("OnMeetingValueChanged", __LINE__,
            "hit key: " + key + " vhash: " + hash + " (notifying)", LogLevel_Debug);
  // An Ack that shut-down has failed keeps its failure.
  if (it->second->state == Ack::State::kWaiting) it->second->state = Ack::State::kConfirmed;
  // Only the pointer goes. The waiting call owns the Ack and cannot destroy it during this method,
  // because its unregister needs the mutex. Once erased, the same key and bytes can be registered
  // again.
  waiters_.erase(it);
  // Several calls may sleep on settled_; waking just one could pick a call whose own Ack is still
  // waiting.
  clock_->cond_notify_all(&settled_);
}

void AckingMeetingValueSetter::Shutdown() {
  const TraceLogger trace(Context::NewMainThreadContext(Context::NONE), "Shutdown", this,
                          "Shutdown", __LINE__);
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing here clears the flag, so later blocking writes are refused before they reach the host.
  shutdown_ = true;
  // Entries are failed but left in the table for each call's unregister to remove. Writes
  // confirmed earlier are no longer in it and keep their success.
  for (auto& entry : waiters_) {
    Ack& ack = *entry.second;
    // A repeated Shutdown meets Acks that have failed already and leaves them as they are.
    if (ack.state != Ack::State::kWaiting) continue;
    ack.state = Ack::State::kFailed;
    ack.error = kShutdownError;
  }
  clock_->cond_notify_all(&settled_);
}

bool AckingMeetingValueSetter::IsShutdown() {
  const TraceLogger trace(Context::NewMainThreadContext(Context::NONE), "IsShutdown", this,
                          "IsShutdown", __LINE__);
  std::lock_guard<std::mutex> lock(mutex_);
  return shutdown_;
}

}  // namespace jexobase
