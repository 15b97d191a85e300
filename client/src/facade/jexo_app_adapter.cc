#include "facade/jexo_app_adapter.h"

#include <algorithm>
#include <gsl/util>
#include <iterator>
#include <limits>
#include <utility>

#include "api/i_jexo_meeting_app.h"
#include "api/i_memory_store.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/internal_error.h"
#include "core/jexo_app_meeting_shutdown_exception.h"
#include "core/proto_message_version_exception.h"
#include "core/require_main_thread.h"
#include "core/require_worker_thread.h"
#include "core/scoped_cancel_waiter.h"
#include "facade/init_user_persistent_auth_ex_event.h"
#include "facade/meeting_aborted_event.h"
#include "facade/meeting_lock_changed_event.h"
#include "facade/meeting_value_events.h"
#include "facade/memory_store_events.h"
#include "facade/participant_info_changed_event.h"
#include "facade/participant_rejected_event.h"
#include "facade/participant_roles_event.h"
#include "runtime/common_tasks.h"
#include "runtime/host_app_required.h"
#include "runtime/manager.h"
#include "runtime/meeting_values_missing.h"
#include "runtime/message_version.h"

namespace jexobase {
namespace {

constexpr auto kExtCodeTimeout = static_cast<InternalErrorExtendedCode>(111);

// The monotonic reading of `clock` `timeout` from now, held at the end of
// the scale.
std::int64_t deadlineAfter(const IClock& clock, std::chrono::nanoseconds timeout) {
  const std::int64_t now = clock.MonotonicTime();
  const std::int64_t left = std::numeric_limits<std::int64_t>::max() - now;
  return timeout.count() >= left ? std::numeric_limits<std::int64_t>::max() : now + timeout.count();
}

bool anyEmpty(const std::vector<JexoAppAdapter::Bytes>& values) {
  for (const auto& value : values) {
    if (value.empty()) return true;
  }
  return false;
}

}  // namespace

const MeetingDesc JexoAppAdapter::dummy_meeting_{"dummymeeting", "dummymeeting",
                                                 MeetingType::MASTER};

JexoAppAdapter::JexoAppAdapter(IJexoApp* app, IMemoryStore* memory_store, Manager* manager)
    : manager_(manager),
      app_(app),
      memory_store_(memory_store),
      host_calls_(manager != nullptr ? manager->HostCalls() : std::make_shared<HostGate>()) {}

JexoAppAdapter::~JexoAppAdapter() = default;

void JexoAppAdapter::addEvent(const std::shared_ptr<JexoAppEvent>& event) {
  bindLife(*event);
  std::vector<std::shared_ptr<JexoAppEvent>> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  if (host_cut_off_) {
    dropped.push_back(event);
    dropLocked(dropped);
    return;
  }
  if (stoppedAsLeftLocked(event)) return;
  queue_.push_back(event);
}

bool JexoAppAdapter::stoppedAsLeftLocked(const std::shared_ptr<JexoAppEvent>& event) {
  if (event->Life() && event->Life()->Ended()) {
    // A read wakes its waiter at once.
    event->ShutdownMeeting(*event->Instance(), false);
    return true;
  }
  for (const auto& [key, marked] : shutdown_meetings_) {
    if (event->ShutdownMeeting(key, false)) {
      stopped_events_[key].push_back(event);
      return true;
    }
  }
  return false;
}

void JexoAppAdapter::pumpOrQueue(const std::shared_ptr<Context>& ctx,
                                 const std::shared_ptr<JexoAppEvent>& event) {
  if (!ctx->IsMainThread()) {
    addEvent(event);
    return;
  }
  bindLife(*event);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stoppedAsLeftLocked(event)) return;
  }
  deliver(event);
}

JexoAppAdapter::Passes JexoAppAdapter::enterForOneCall(const std::shared_ptr<HostGate>& life) {
  Passes passes;
  // A leave that ends the life between its meeting's test and here either
  // waits for this call or turns it away: no test of a flag is left open.
  if (life) {
    passes.life.emplace(life->Enter());
    if (!*passes.life) return passes;
  }
  HostGate::Pass pass = host_calls_->EnterForOneCall();
  if (!host_cut_off_ && pass) passes.owner.emplace(std::move(pass));
  return passes;
}

std::shared_ptr<HostGate> JexoAppAdapter::lifeOf(const ShutdownMeetingMapKey& instance,
                                                 const IJexoMeetingApp* app) {
  if (manager_ == nullptr) return nullptr;
  return manager_->MeetingLife(instance.meeting_desc, instance.participant, app);
}

std::shared_ptr<HostGate> JexoAppAdapter::lifeOfAReadNow(const std::shared_ptr<Context>& ctx,
                                                         const IJexoMeetingApp* app,
                                                         const MeetingDesc& desc,
                                                         const MeetingParticipant& participant) {
  if (!ctx->IsMainThread()) return nullptr;
  return lifeOf(ShutdownMeetingMapKey(desc, participant), app);
}

void JexoAppAdapter::bindLife(JexoAppEvent& event) {
  const ShutdownMeetingMapKey* const instance = event.Instance();
  if (instance != nullptr && !event.Life()) event.SetLife(lifeOf(*instance, event.MeetingApp()));
}

void JexoAppAdapter::stopTurnedAway(std::shared_ptr<JexoAppEvent> event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Kept until the adapter goes: its instance's end may have come already.
  if (event->ShutdownMeeting(*event->Instance(), false)) retained_.push_back(std::move(event));
}

void JexoAppAdapter::deliver(const std::shared_ptr<JexoAppEvent>& event) {
  const Passes passes = enterForOneCall(event->Life());
  if (passes.LifeEnded()) {
    stopTurnedAway(event);
    return;
  }
  if (!passes) return;
  event->Pump();
}

template <typename T>
T JexoAppAdapter::awaitAnswer(IClock& clock, const std::shared_ptr<Context>& ctx,
                              PendingHostAnswer<T>& pending, std::future<T>& answer,
                              const char* operation, std::chrono::nanoseconds limit) {
  if (!pending.WaitFor(clock, ctx, answer, limit)) {
    throw InternalError(1, std::string(operation) + " timed out", kExtCodeTimeout);
  }
  return answer.get();
}

template <typename Read>
auto JexoAppAdapter::readNow(const std::string& operation, const std::shared_ptr<HostGate>& life,
                             Read&& read) -> decltype(read()) {
  const Passes passes = enterForOneCall(life);
  if (!passes) throw JexoAppMeetingShutdownException(operation);
  return read();
}

void JexoAppAdapter::dropLocked(std::vector<std::shared_ptr<JexoAppEvent>>& events) {
  const ShutdownMeetingMapKey every(dummy_meeting_, MeetingParticipant());
  for (auto& event : events) {
    if (event->ShutdownMeeting(every, true)) retained_.push_back(std::move(event));
  }
}

void JexoAppAdapter::CutHostOff() {
  // Released after the lock: an event's last reference may go with them.
  std::vector<std::shared_ptr<JexoAppEvent>> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  host_cut_off_ = true;
  shutdown_meetings_[ShutdownMeetingMapKey(dummy_meeting_, MeetingParticipant())] = true;
  dropped.swap(queue_);
  dropLocked(dropped);
  poll_pause_.notify_all();
}

void JexoAppAdapter::logToHost(const std::shared_ptr<Context>& ctx, const std::string& line) {
  if (manager_ == nullptr) return;
  try {
    manager_->EmplaceOrRunTask<OnJexobaseLogTask>(ctx, line, LogLevel_Debug);
  } catch (const std::exception&) {
    // A Manager that was shut down takes no more lines; the operation that
    // logs goes on without it.
  }
}

void JexoAppAdapter::Pump(const std::shared_ptr<Context>& ctx) {
  RequireMainThread(*ctx, "Pump", __LINE__);
  // The batch stays where a shutdown finds it until it is delivered.
  Batch batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.events.swap(queue_);
    delivering_.push_back(&batch);
  }
  const auto done = gsl::finally([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    delivering_.erase(std::find(delivering_.begin(), delivering_.end(), &batch));
  });
  // Delivered without the lock, so that host callbacks may call back in.
  for (;;) {
    std::shared_ptr<JexoAppEvent> event;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (batch.next == batch.events.size()) return;
      event = std::move(batch.events[batch.next++]);
    }
    // Stopped by its meeting's shutdown while the batch was delivered.
    if (!event) continue;
    const Passes passes = enterForOneCall(event->Life());
    if (passes.LifeEnded()) {
      stopTurnedAway(std::move(event));
      continue;
    }
    if (!passes) {
      // The host was cut off from a callback of this batch: the rest is
      // never delivered.
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<std::shared_ptr<JexoAppEvent>> rest{std::move(event)};
      for (; batch.next != batch.events.size(); ++batch.next) {
        if (batch.events[batch.next]) rest.push_back(std::move(batch.events[batch.next]));
      }
      dropLocked(rest);
      return;
    }
    try {
      event->Pump();
    } catch (...) {
      // The host saw none of the events after the one that threw; they are
      // not lost but wait for the next Pump.
      requeueRestAtHead(batch);
      throw;
    }
  }
}

void JexoAppAdapter::requeueRestAtHead(Batch& batch) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<JexoAppEvent>> undelivered;
  for (; batch.next != batch.events.size(); ++batch.next) {
    if (batch.events[batch.next]) undelivered.push_back(std::move(batch.events[batch.next]));
  }
  if (host_cut_off_) {
    dropLocked(undelivered);
    return;
  }
  queue_.insert(queue_.begin(), std::make_move_iterator(undelivered.begin()),
                std::make_move_iterator(undelivered.end()));
}

unsigned JexoAppAdapter::ClearOPICs(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                                    const MeetingParticipant& participant) {
  RequireMainThread(*ctx, "ClearOPICs", __LINE__);
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<JexoAppEvent>> kept;
  kept.reserve(queue_.size());
  unsigned cleared = 0;
  for (auto& event : queue_) {
    const auto* opic = dynamic_cast<const OnParticipantInfoChangedEvent*>(event.get());
    if (opic != nullptr && opic->IsClearable(desc, participant)) {
      ++cleared;
    } else {
      kept.push_back(std::move(event));
    }
  }
  queue_.swap(kept);
  return cleared;
}

void JexoAppAdapter::checkMeetingShutdown(const MeetingDesc& desc,
                                          const MeetingParticipant& participant,
                                          const std::string& operation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isShutDownLocked(ShutdownMeetingMapKey(desc, participant))) {
    throw JexoAppMeetingShutdownException(operation);
  }
}

bool JexoAppAdapter::isShutDownLocked(const ShutdownMeetingMapKey& key) const {
  return host_cut_off_ || shutdown_meetings_.count(key) != 0;
}

void JexoAppAdapter::Shutdown(const std::shared_ptr<Context>& ctx) {
  ShutdownMeeting(ctx, dummy_meeting_, MeetingParticipant());
}

void JexoAppAdapter::ShutdownMeeting(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                                     const MeetingParticipant& participant, MeetingOwner owner) {
  const bool all = desc == dummy_meeting_;
  const ShutdownMeetingMapKey key(desc, participant);
  // Asked before the lock: the Manager's own lock is never taken under it.
  const std::shared_ptr<HostGate> own_life =
      manager_ == nullptr ? nullptr : manager_->MeetingLifeOf(desc, participant, owner);
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!owners_.Owns(key, owner)) {
      // The instance is a newer join's: only what this owner's own life
      // handed over stops, kept until the adapter goes (no end of the
      // instance will come from this owner for it).
      if (own_life == nullptr) return;
      stopEverywhereLocked(
          [&](JexoAppEvent& event) {
            return event.Life() == own_life && event.ShutdownMeeting(key, false);
          },
          retained_, lines);
    } else {
      lines.push_back("JexoAppAdapter::ShutdownMeeting: shutting down meeting: " + desc.printf() +
                      " events: " + std::to_string(queue_.size()));
      stopEverywhereLocked([&](JexoAppEvent& event) { return event.ShutdownMeeting(key, all); },
                           all ? retained_ : stopped_events_[key], lines);
      shutdown_meetings_[key] = true;
      poll_pause_.notify_all();
    }
  }
  for (const auto& line : lines) {
    logToHost(ctx, line);
  }
}

void JexoAppAdapter::ReleaseMeetingApp(const std::shared_ptr<Context>& ctx,
                                       const IJexoMeetingApp* app) {
  std::vector<std::string> lines;
  // Released after the lock: an event's last reference may go with them.
  std::vector<std::shared_ptr<JexoAppEvent>> unheld;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // No instance's end may come for these: each is kept only while a
    // worker woken by a stopped read may still be reading its error, that
    // is while another holder has it. A host that makes and lets go of
    // meetings for days leaves no more than the reads still in flight.
    stopEverywhereLocked([&](JexoAppEvent& event) { return event.ReleaseMeetingApp(app); },
                         retained_, lines);
    const auto held_elsewhere =
        std::stable_partition(retained_.begin(), retained_.end(),
                              [](const auto& event) { return event.use_count() > 1; });
    unheld.assign(std::make_move_iterator(held_elsewhere),
                  std::make_move_iterator(retained_.end()));
    retained_.erase(held_elsewhere, retained_.end());
  }
  for (const auto& line : lines) logToHost(ctx, line);
}

void JexoAppAdapter::stopEverywhereLocked(const std::function<bool(JexoAppEvent&)>& stops,
                                          std::vector<std::shared_ptr<JexoAppEvent>>& keeper,
                                          std::vector<std::string>& lines) {
  stopLocked(queue_, 0, stops, keeper, lines);
  queue_.erase(std::remove(queue_.begin(), queue_.end(), nullptr), queue_.end());
  for (Batch* batch : delivering_) stopLocked(batch->events, batch->next, stops, keeper, lines);
}

void JexoAppAdapter::stopLocked(std::vector<std::shared_ptr<JexoAppEvent>>& events,
                                std::size_t first, const std::function<bool(JexoAppEvent&)>& stops,
                                std::vector<std::shared_ptr<JexoAppEvent>>& keeper,
                                std::vector<std::string>& lines) {
  for (std::size_t i = first; i < events.size(); ++i) {
    std::shared_ptr<JexoAppEvent>& event = events[i];
    if (!event) continue;
    if (stops(*event)) {
      lines.push_back("JexoAppAdapter::ShutdownMeeting: stopped task " + event->Printf());
      keeper.push_back(std::move(event));
      event = nullptr;
    } else {
      lines.push_back("JexoAppAdapter::ShutdownMeeting: preserving task " + event->Printf());
    }
  }
}

void JexoAppAdapter::JoinMeeting(const std::shared_ptr<Context>& /*ctx*/, const MeetingDesc& desc,
                                 const MeetingParticipant& participant, MeetingOwner owner) {
  const ShutdownMeetingMapKey key(desc, participant);
  std::lock_guard<std::mutex> lock(mutex_);
  owners_.Joined(key, owner);
  shutdown_meetings_.erase(key);
}

void JexoAppAdapter::JoinFailed(const std::shared_ptr<Context>& /*ctx*/, const MeetingDesc& desc,
                                const MeetingParticipant& participant, MeetingOwner owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  owners_.JoinFailed(ShutdownMeetingMapKey(desc, participant), owner);
}

void JexoAppAdapter::EndMeeting(const std::shared_ptr<Context>& /*ctx*/, const MeetingDesc& desc,
                                const MeetingParticipant& participant, MeetingOwner owner) {
  const ShutdownMeetingMapKey key(desc, participant);
  // Released after the lock: an event's last reference may go with them.
  std::vector<std::shared_ptr<JexoAppEvent>> stopped;
  std::lock_guard<std::mutex> lock(mutex_);
  const bool owned = owners_.Owns(key, owner);
  owners_.Ended(key, owner);
  if (!owned) return;
  shutdown_meetings_.erase(key);
  const auto reads = stopped_events_.find(key);
  if (reads != stopped_events_.end()) {
    stopped.swap(reads->second);
    stopped_events_.erase(reads);
  }
}

std::size_t JexoAppAdapter::ShutdownMeetingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return shutdown_meetings_.size();
}

std::size_t JexoAppAdapter::MeetingOwnerCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return owners_.Size();
}

std::size_t JexoAppAdapter::RetainedEventCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = retained_.size();
  for (const auto& [key, reads] : stopped_events_) count += reads.size();
  return count;
}

void JexoAppAdapter::MemoryStoreSet(const std::shared_ptr<Context>& ctx, const std::string& key,
                                    const Bytes& value) {
  pumpOrQueue(ctx, std::make_shared<MemoryStoreSetEvent>(memory_store_, key, value));
}

void JexoAppAdapter::MemoryStoreDelete(const std::shared_ptr<Context>& ctx,
                                       const std::string& key) {
  pumpOrQueue(ctx, std::make_shared<MemoryStoreDeleteEvent>(memory_store_, key));
}

bool JexoAppAdapter::MemoryStoreGet(const std::shared_ptr<Context>& ctx, const std::string& key,
                                    Bytes* out, const std::optional<ShutdownMeetingMapKey>& meeting,
                                    IClock& clock) {
  checkMeetingShutdown(dummy_meeting_, MeetingParticipant(), "MemoryStoreGet");
  if (ctx->IsMainThread()) {
    IMemoryStore& store = hostAppRequired(memory_store_, "MemoryStoreGet", "memory store");
    return readNow("MemoryStoreGet", nullptr, [&] { return store.GetMemoryKV(key, out); });
  }
  RequireWorkerThread(*ctx, "MemoryStoreGet", __LINE__);
  auto event = std::make_shared<MemoryStoreGetEvent>(memory_store_, key, meeting);
  std::future<bool> answer = event->answer().Future();
  addEvent(event);
  const bool found = awaitAnswer(clock, ctx, event->answer(), answer, "MemoryStoreGet");
  *out = event->value();
  return found;
}

void JexoAppAdapter::SetMeetingValue(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                     const MeetingDesc& desc, const MeetingParticipant& participant,
                                     const std::string& key, const Bytes& value,
                                     const Bytes& old_value) {
  checkMeetingShutdown(desc, participant, "SetMeetingValue");
  pumpOrQueue(ctx,
              std::make_shared<SetMeetingValueEvent>(
                  app, ShutdownMeetingMapKey(desc, participant), key, prependLatestVersion(value),
                  old_value.empty() ? Bytes{} : prependLatestVersion(old_value)));
}

void JexoAppAdapter::OnInitUserPersistentAuth(const std::shared_ptr<Context>& ctx,
                                              const UserID& uid, const std::string& hardware_id,
                                              const std::string& access_token,
                                              const std::string& keyserver_address, bool success) {
  OnInitUserPersistentAuthEx(ctx, uid, hardware_id, access_token, keyserver_address, success, "");
}

void JexoAppAdapter::OnInitUserPersistentAuthEx(const std::shared_ptr<Context>& ctx,
                                                const UserID& uid, const std::string& hardware_id,
                                                const std::string& access_token,
                                                const std::string& keyserver_address, bool success,
                                                const std::string& error) {
  pumpOrQueue(ctx, std::make_shared<OnInitUserPersistentAuthExEvent>(
                       app_, uid, hardware_id, access_token, keyserver_address, success, error));
}

void JexoAppAdapter::OnMeetingAborted(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                      const MeetingDesc& desc,
                                      const MeetingParticipant& participant,
                                      const std::string& reason) {
  pumpOrQueue(ctx, std::make_shared<OnMeetingAbortedEvent>(
                       app, ShutdownMeetingMapKey(desc, participant), reason));
}

void JexoAppAdapter::OnParticipantInfoChanged(const std::shared_ptr<Context>& ctx,
                                              IJexoMeetingApp* app, const MeetingDesc& desc,
                                              const MeetingParticipant& participant,
                                              const ParticipantInfo& info) {
  checkMeetingShutdown(desc, participant, "OnParticipantInfoChanged");
  pumpOrQueue(ctx, std::make_shared<OnParticipantInfoChangedEvent>(
                       app, ShutdownMeetingMapKey(desc, participant), info));
}

void JexoAppAdapter::OnMeetingLockChanged(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                          const MeetingDesc& desc,
                                          const MeetingParticipant& participant, bool locked) {
  checkMeetingShutdown(desc, participant, "OnMeetingLockChanged");
  pumpOrQueue(ctx, std::make_shared<OnMeetingLockChangedEvent>(
                       app, ShutdownMeetingMapKey(desc, participant), locked));
}

void JexoAppAdapter::OnParticipantRejected(const std::shared_ptr<Context>& ctx,
                                           IJexoMeetingApp* app, const MeetingDesc& desc,
                                           const MeetingParticipant& participant,
                                           const MeetingParticipant& rejected) {
  pumpOrQueue(ctx, std::make_shared<OnParticipantRejectedEvent>(
                       app, ShutdownMeetingMapKey(desc, participant), rejected));
}

ParticipantRoles JexoAppAdapter::GetParticipantRoles(const std::shared_ptr<Context>& ctx,
                                                     IJexoMeetingApp* app, const MeetingDesc& desc,
                                                     const MeetingParticipant& participant,
                                                     const MeetingParticipant& other,
                                                     IClock& clock) {
  const std::shared_ptr<HostGate> life = lifeOfAReadNow(ctx, app, desc, participant);
  checkMeetingShutdown(desc, participant, "GetParticipantRoles");
  if (ctx->IsMainThread()) {
    IJexoMeetingApp& host = hostAppRequired(app, "GetParticipantRoles", "meeting app");
    return readNow("GetParticipantRoles", life, [&] { return host.GetParticipantRoles(other); });
  }
  // Unlike the meeting-value reads this one is open to every thread kind.
  auto event = std::make_shared<GetParticipantRolesEvent>(
      app, ShutdownMeetingMapKey(desc, participant), other);
  auto answer = event->answer().Future();
  addEvent(event);
  checkMeetingShutdown(desc, participant, "GetParticipantRoles");
  return awaitAnswer(clock, ctx, event->answer(), answer, "GetParticipantRole");
}

void JexoAppAdapter::DeleteMeetingValue(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                        const MeetingDesc& desc,
                                        const MeetingParticipant& participant,
                                        const std::string& key) {
  checkMeetingShutdown(desc, participant, "DeleteMeetingValue");
  pumpOrQueue(ctx, std::make_shared<DeleteMeetingValueEvent>(
                       app, ShutdownMeetingMapKey(desc, participant), key));
}

void JexoAppAdapter::DeleteMeetingValues(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                         const MeetingDesc& desc,
                                         const MeetingParticipant& participant,
                                         const std::vector<std::string>& keys) {
  checkMeetingShutdown(desc, participant, "DeleteMeetingValues");
  pumpOrQueue(ctx, std::make_shared<DeleteMeetingValuesEvent>(
                       app, ShutdownMeetingMapKey(desc, participant), keys));
}

std::vector<JexoAppAdapter::Bytes> JexoAppAdapter::GetMeetingValues(
    const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app, const MeetingDesc& desc,
    const MeetingParticipant& participant, const std::vector<std::string>& keys, IClock& clock) {
  return readMeetingValues(ctx, app, desc, participant, keys, kEventTimeoutJA, clock);
}

std::vector<JexoAppAdapter::Bytes> JexoAppAdapter::readMeetingValues(
    const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app, const MeetingDesc& desc,
    const MeetingParticipant& participant, const std::vector<std::string>& keys,
    std::chrono::nanoseconds limit, IClock& clock) {
  const std::shared_ptr<HostGate> life = lifeOfAReadNow(ctx, app, desc, participant);
  checkMeetingShutdown(desc, participant, "GetMeetingValues");
  if (ctx->IsMainThread()) {
    IJexoMeetingApp& host = hostAppRequired(app, "GetMeetingValues", "meeting app");
    const std::vector<Bytes> values =
        readNow("GetMeetingValues", life, [&] { return host.GetMeetingValues(keys); });
    return getMeetingValues(ctx, app, keys, values);
  }
  RequireWorkerThread(*ctx, "GetMeetingValues", __LINE__);
  // Nothing to ask: the worker does not wait for the host.
  if (keys.empty()) return {};
  auto event =
      std::make_shared<GetMeetingValuesEvent>(app, ShutdownMeetingMapKey(desc, participant), keys);
  auto answer = event->answer().Future();
  addEvent(event);
  // A shutdown between the first check and the queueing did not see the
  // event; it is delivered later and its answer dropped.
  checkMeetingShutdown(desc, participant, "GetMeetingValues");
  return getMeetingValues(
      ctx, app, keys, awaitAnswer(clock, ctx, event->answer(), answer, "GetMeetingValues", limit));
}

std::vector<JexoAppAdapter::Bytes> JexoAppAdapter::getMeetingValues(
    const std::shared_ptr<Context>& /*ctx*/, IJexoMeetingApp* /*app*/,
    const std::vector<std::string>& keys, const std::vector<Bytes>& values) {
  if (values.size() != keys.size()) {
    throw InternalError(1,
                        "GetMeetingValues size mismatch: " + std::to_string(values.size()) +
                            " != " + std::to_string(keys.size()),
                        EXT_CODE_NONE);
  }
  std::vector<Bytes> stripped;
  stripped.reserve(values.size());
  for (const auto& value : values) {
    try {
      stripped.push_back(checkAndStripVersionAllowEmpty(value));
    } catch (const ProtoMessageVersionException&) {
      // Anybody in the meeting may write a value: one of a version this
      // device does not read is refused, as its notice is, and reads as
      // none, as a deleted one would. Taken for a failed read it would fail
      // every read of its key, and of the keys read with it, for as long as
      // the writer leaves it there.
      stripped.emplace_back();
    }
  }
  return stripped;
}

JexoAppAdapter::Bytes JexoAppAdapter::GetMeetingValue(const std::shared_ptr<Context>& ctx,
                                                      IJexoMeetingApp* app, const MeetingDesc& desc,
                                                      const MeetingParticipant& participant,
                                                      const std::string& key, IClock& clock) {
  return GetMeetingValueWithin(ctx, app, desc, participant, key, kEventTimeoutJA, clock);
}

JexoAppAdapter::Bytes JexoAppAdapter::GetMeetingValueWithin(
    const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app, const MeetingDesc& desc,
    const MeetingParticipant& participant, const std::string& key, std::chrono::nanoseconds limit,
    IClock& clock) {
  auto values = readMeetingValues(ctx, app, desc, participant, {key}, limit, clock);
  if (values.empty()) {
    throw InternalError(1, "failed to get a value from GetMeetingValues in GetMeetingValue",
                        EXT_CODE_NONE);
  }
  return std::move(values[0]);
}

std::vector<JexoAppAdapter::Bytes> JexoAppAdapter::GetMeetingValuesWithin(
    const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app, const MeetingDesc& desc,
    const MeetingParticipant& participant, const std::vector<std::string>& keys,
    std::chrono::nanoseconds limit, IClock& clock) {
  return readMeetingValues(ctx, app, desc, participant, keys, limit, clock);
}

std::vector<JexoAppAdapter::Bytes> JexoAppAdapter::PollForMeetingValues(
    const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app, const MeetingDesc& desc,
    const MeetingParticipant& participant, const std::vector<std::string>& keys,
    std::chrono::nanoseconds timeout, IClock& clock) {
  if (ctx->IsMainThread()) {
    logToHost(ctx,
              "PollForMeetingValues(): calling once instead of polling because we are on the "
              "main thread");
    return GetMeetingValues(ctx, app, desc, participant, keys, clock);
  }
  RequireWorkerThread(*ctx, "PollForMeetingValues", __LINE__);
  // The first read comes before the deadline is looked at, so a zero
  // time-out still reads once.
  const std::int64_t deadline = deadlineAfter(clock, timeout);
  const ShutdownMeetingMapKey key(desc, participant);
  do {
    auto values = GetMeetingValues(ctx, app, desc, participant, keys, clock);
    if (!anyEmpty(values)) return values;
    pauseBetweenPolls(ctx, clock, key);
  } while (clock.MonotonicTime() < deadline);
  throw MeetingValuesMissing();
}

void JexoAppAdapter::pauseBetweenPolls(const std::shared_ptr<Context>& ctx, IClock& clock,
                                       const ShutdownMeetingMapKey& key) {
  std::unique_lock<std::mutex> lock(mutex_);
  {
    const ScopedCancelWaiter cancel_wakes(ctx, &poll_pause_, &mutex_);
    clock.cond_wait_for(&poll_pause_, lock, kPollInterval,
                        [&] { return isShutDownLocked(key) || ctx->IsCanceled(); });
  }
  // The next read refuses a shut-down instance.
  ctx->ThrowOnCanceled();
}

JexoAppAdapter::Bytes JexoAppAdapter::PollForMeetingValue(
    const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app, const MeetingDesc& desc,
    const MeetingParticipant& participant, const std::string& key, std::chrono::nanoseconds timeout,
    IClock& clock) {
  auto values = PollForMeetingValues(ctx, app, desc, participant, {key}, timeout, clock);
  if (values.empty()) {
    throw InternalError(1, "failed to get a value from PollForMeetingValues in PollForMeetingValue",
                        EXT_CODE_NONE);
  }
  return std::move(values[0]);
}

}  // namespace jexobase
