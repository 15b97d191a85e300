#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "api/participant_info.h"
#include "api/participant_roles.h"
#include "api/user_id.h"
#include "core/clock.h"
#include "core/host_gate.h"
#include "runtime/i_jexo_app_adapter.h"
#include "runtime/instance_owners.h"
#include "runtime/shutdown_meeting_map_key.h"

namespace jexobase {

class Context;
class IJexoApp;
class IJexoMeetingApp;
class IMemoryStore;
class JexoAppEvent;
class Manager;
template <typename T>
class PendingHostAnswer;

// Carries the library's calls into the host's callback objects: its app, the
// meetings' apps and its memory store. The host takes them only on its main
// thread: a call made on a main-thread context reaches the host at once, any
// other is queued as an event that Pump delivers, in order, on the next
// Heartbeat.
class JexoAppAdapter : public IJexoAppAdapter {
 public:
  // The host objects are not owned. The app receives the end of a user
  // initialisation; the Manager, when given, carries the adapter's log lines
  // to the host, which are dropped without one.
  JexoAppAdapter(IJexoApp* app, IMemoryStore* memory_store, Manager* manager = nullptr);

  // Appends to the queue; any thread. An event of an instance already shut
  // down is stopped instead, in the same step as the test, so that no write
  // handed over as its meeting is left waits in the queue for a later Pump.
  // An event of an instance keeps the gate of the life of the meeting whose
  // app it calls, which its delivery passes.
  virtual void addEvent(const std::shared_ptr<JexoAppEvent>& event);

  void SetMeetingValue(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                       const MeetingDesc& desc, const MeetingParticipant& participant,
                       const std::string& key, const Bytes& value, const Bytes& old_value) override;

  // Releases the queued and stopped events undelivered; a worker still
  // waiting holds its own event and runs into its time-out.
  ~JexoAppAdapter() override;
  JexoAppAdapter(const JexoAppAdapter&) = delete;
  JexoAppAdapter& operator=(const JexoAppAdapter&) = delete;

  // Throws JexoAppMeetingShutdownException(operation) when the instance is
  // shut down.
  virtual void checkMeetingShutdown(const MeetingDesc& desc, const MeetingParticipant& participant,
                                    const std::string& operation);

  // Hands every queued event to the host, first queued first; main thread
  // only. A host callback that throws ends the delivery: its exception leaves
  // Pump, and the events of the batch not yet delivered go back to the head
  // of the queue, ahead of any queued meanwhile, for the next Pump. An event
  // whose meeting is left while the batch is delivered (from one of its
  // callbacks, or on another thread) is not delivered.
  virtual void Pump(const std::shared_ptr<Context>& ctx);
  unsigned ClearOPICs(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                      const MeetingParticipant& participant) override;

  // ShutdownMeeting of the whole adapter: stops the pending reads of every
  // instance and from then on refuses memory-store reads.
  virtual void Shutdown(const std::shared_ptr<Context>& ctx);
  // Cuts the host off for good, from any thread, for an owner destroyed
  // while a call of it still runs: the queued events are dropped (a worker
  // waiting on one wakes with the shutdown exception), and no host call is
  // made from now on, neither the rest of a batch Pump is delivering nor one
  // asked on the main thread; reads refuse as after a shutdown.
  void CutHostOff();
  void ShutdownMeeting(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                       const MeetingParticipant& participant, MeetingOwner owner = {}) override;
  void ReleaseMeetingApp(const std::shared_ptr<Context>& ctx, const IJexoMeetingApp* app) override;
  void JoinMeeting(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                   const MeetingParticipant& participant, MeetingOwner owner = {}) override;
  void JoinFailed(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                  const MeetingParticipant& participant, MeetingOwner owner) override;
  void EndMeeting(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                  const MeetingParticipant& participant, MeetingOwner owner = {}) override;
  // How many instances are marked shut down (the whole adapter's mark
  // counts as one), and how many stopped events it keeps.
  std::size_t ShutdownMeetingCount();
  std::size_t RetainedEventCount();
  // How many instances have a meeting object as their owner.
  std::size_t MeetingOwnerCount();

  void MemoryStoreSet(const std::shared_ptr<Context>& ctx, const std::string& key,
                      const Bytes& value) override;
  bool MemoryStoreGet(const std::shared_ptr<Context>& ctx, const std::string& key, Bytes* out,
                      const std::optional<ShutdownMeetingMapKey>& meeting, IClock& clock) override;
  void MemoryStoreDelete(const std::shared_ptr<Context>& ctx, const std::string& key) override;

  void OnParticipantInfoChanged(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                const MeetingDesc& desc, const MeetingParticipant& participant,
                                const ParticipantInfo& info) override;
  void OnMeetingLockChanged(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                            const MeetingDesc& desc, const MeetingParticipant& participant,
                            bool locked) override;

  // OnInitUserPersistentAuthEx without error text of its own.
  virtual void OnInitUserPersistentAuth(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                        const std::string& hardware_id,
                                        const std::string& access_token,
                                        const std::string& keyserver_address, bool success);
  void OnInitUserPersistentAuthEx(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                  const std::string& hardware_id, const std::string& access_token,
                                  const std::string& keyserver_address, bool success,
                                  const std::string& error) override;

  void OnMeetingAborted(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                        const MeetingDesc& desc, const MeetingParticipant& participant,
                        const std::string& reason) override;
  void OnParticipantRejected(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                             const MeetingDesc& desc, const MeetingParticipant& participant,
                             const MeetingParticipant& rejected) override;

  Bytes GetMeetingValue(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                        const MeetingDesc& desc, const MeetingParticipant& participant,
                        const std::string& key, IClock& clock) override;
  Bytes GetMeetingValueWithin(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                              const MeetingDesc& desc, const MeetingParticipant& participant,
                              const std::string& key, std::chrono::nanoseconds limit,
                              IClock& clock) override;
  std::vector<Bytes> GetMeetingValuesWithin(const std::shared_ptr<Context>& ctx,
                                            IJexoMeetingApp* app, const MeetingDesc& desc,
                                            const MeetingParticipant& participant,
                                            const std::vector<std::string>& keys,
                                            std::chrono::nanoseconds limit, IClock& clock) override;
  std::vector<Bytes> GetMeetingValues(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                      const MeetingDesc& desc,
                                      const MeetingParticipant& participant,
                                      const std::vector<std::string>& keys, IClock& clock) override;
  // PollForMeetingValues of the one key.
  virtual Bytes PollForMeetingValue(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                    const MeetingDesc& desc, const MeetingParticipant& participant,
                                    const std::string& key, std::chrono::nanoseconds timeout,
                                    IClock& clock);
  std::vector<Bytes> PollForMeetingValues(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                          const MeetingDesc& desc,
                                          const MeetingParticipant& participant,
                                          const std::vector<std::string>& keys,
                                          std::chrono::nanoseconds timeout, IClock& clock) override;
  void DeleteMeetingValue(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                          const MeetingDesc& desc, const MeetingParticipant& participant,
                          const std::string& key) override;
  // DeleteMeetingValue of several keys; does not wait either.
  virtual void DeleteMeetingValues(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                   const MeetingDesc& desc, const MeetingParticipant& participant,
                                   const std::vector<std::string>& keys);

  ParticipantRoles GetParticipantRoles(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                       const MeetingDesc& desc,
                                       const MeetingParticipant& participant,
                                       const MeetingParticipant& other, IClock& clock) override;

  // The longest a worker waits for one answer from the host, on the
  // caller's clock.
  static constexpr std::chrono::seconds kEventTimeoutJA{20};
  // How often a worker's poll reads the host's values again.
  static constexpr std::chrono::milliseconds kPollInterval{50};
  // Names the adapter as a whole: its shutdown stops every pending read.
  static const MeetingDesc dummy_meeting_;

 private:
  // Checks the host's answer against the keys and strips each value's
  // version byte, a value of an unknown version read as none; never calls
  // the host.
  std::vector<Bytes> getMeetingValues(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                      const std::vector<std::string>& keys,
                                      const std::vector<Bytes>& values);
  // GetMeetingValues, a worker waiting at most `limit` for the host.
  std::vector<Bytes> readMeetingValues(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                       const MeetingDesc& desc,
                                       const MeetingParticipant& participant,
                                       const std::vector<std::string>& keys,
                                       std::chrono::nanoseconds limit, IClock& clock);
  // A poll's pause of kPollInterval on `clock`; it ends early once the
  // instance `key` is shut down or the host cut off, or ctx is cancelled.
  void pauseBetweenPolls(const std::shared_ptr<Context>& ctx, IClock& clock,
                         const ShutdownMeetingMapKey& key);
  // Whether the instance's operations are refused; mutex_ held.
  bool isShutDownLocked(const ShutdownMeetingMapKey& key) const;
  // Stops `event` when its instance is shut down, mutex_ held: it is kept
  // with that instance's stopped events and never delivered. One whose
  // meeting's life has ended (the host let go of the meeting, which a newer
  // one may have replaced in the instance) is stopped too, and only its
  // maker keeps it.
  bool stoppedAsLeftLocked(const std::shared_ptr<JexoAppEvent>& event);
  // Makes the host call of `event` at once on the main thread, else queues
  // it; nothing of an instance shut down.
  void pumpOrQueue(const std::shared_ptr<Context>& ctx, const std::shared_ptr<JexoAppEvent>& event);
  // The events one Pump took from the queue, and how far it has delivered
  // them; an event a shutdown stopped there is left null.
  struct Batch {
    std::vector<std::shared_ptr<JexoAppEvent>> events;
    std::size_t next = 0;
  };
  // Puts the batch's events not yet delivered back at the head of the
  // queue, in their order.
  void requeueRestAtHead(Batch& batch);
  // Hands a line to the host's log; a line the Manager refuses is dropped.
  void logToHost(const std::shared_ptr<Context>& ctx, const std::string& line);
  // The passes one host call holds: that of the life of the meeting whose
  // app it calls (when it is one), taken first, then the gate's for that
  // one call.
  struct Passes {
    std::optional<HostGate::Pass> life;
    std::optional<HostGate::Pass> owner;
    // The meeting's life has ended: the call is not made.
    bool LifeEnded() const { return life && !*life; }
    // The call may be made.
    explicit operator bool() const { return !LifeEnded() && owner.has_value(); }
  };
  // The passes for one host call, every call of the adapter into the host
  // goes through; none once the host is cut off or `life` (null: none) has
  // ended.
  Passes enterForOneCall(const std::shared_ptr<HostGate>& life = nullptr);
  // The gate of the present life of the work of the meeting of `app` in
  // `instance` (that meeting's own, though a newer one joined the instance
  // since); null without a Manager.
  std::shared_ptr<HostGate> lifeOf(const ShutdownMeetingMapKey& instance,
                                   const IJexoMeetingApp* app);
  // For a read of the instance's app that `ctx` makes at once (on the main
  // thread), the gate of its meeting's life, taken before the read's test
  // of the instance as an event's is; null for a queued read.
  std::shared_ptr<HostGate> lifeOfAReadNow(const std::shared_ptr<Context>& ctx,
                                           const IJexoMeetingApp* app, const MeetingDesc& desc,
                                           const MeetingParticipant& participant);
  // Binds an event of an instance to the gate of the life of the meeting
  // whose app it calls, before it is tested against the shut-down
  // instances.
  void bindLife(JexoAppEvent& event);
  // Stops an event its meeting's ended life turned away, as the meeting's
  // shutdown stops it: a read wakes its waiter.
  void stopTurnedAway(std::shared_ptr<JexoAppEvent> event);
  // Makes the host call of `event` unless the host is cut off or the life
  // of its meeting ended.
  void deliver(const std::shared_ptr<JexoAppEvent>& event);
  // Makes `read`, a host read asked on the main thread, at once under a pass
  // of its own, as a delivered event is made (for a read of a meeting's
  // app, `life` is its meeting's); once the host is cut off or the life has
  // ended it is not made and the read refuses as after a shutdown.
  template <typename Read>
  auto readNow(const std::string& operation, const std::shared_ptr<HostGate>& life, Read&& read)
      -> decltype(read());
  // Waits on `clock` for a queued read's answer and takes it; a stored
  // exception is thrown, and so is the cancellation of ctx. A read that was
  // not answered in time stays queued, and its later answer goes with the
  // event.
  template <typename T>
  T awaitAnswer(IClock& clock, const std::shared_ptr<Context>& ctx, PendingHostAnswer<T>& pending,
                std::future<T>& answer, const char* operation,
                std::chrono::nanoseconds limit = kEventTimeoutJA);
  // Drops events the host will never be handed, mutex_ held: the reads
  // among them wake their waiters and are kept until the adapter goes.
  void dropLocked(std::vector<std::shared_ptr<JexoAppEvent>>& events);
  // Stops the events of `events` from `first` on that `stops`, mutex_ held:
  // each is moved to `keeper`, its slot left null, and a line names it in
  // `lines`. The others are named as preserved.
  void stopLocked(std::vector<std::shared_ptr<JexoAppEvent>>& events, std::size_t first,
                  const std::function<bool(JexoAppEvent&)>& stops,
                  std::vector<std::shared_ptr<JexoAppEvent>>& keeper,
                  std::vector<std::string>& lines);
  // Stops, in the queue and in every batch under delivery, what `stops`,
  // mutex_ held.
  void stopEverywhereLocked(const std::function<bool(JexoAppEvent&)>& stops,
                            std::vector<std::shared_ptr<JexoAppEvent>>& keeper,
                            std::vector<std::string>& lines);

  // Guards the queue, the retained list and the shut-down set.
  std::mutex mutex_;
  Manager* manager_;
  IJexoApp* app_;
  IMemoryStore* memory_store_;
  std::vector<std::shared_ptr<JexoAppEvent>> queue_;
  // The events stopped with no instance's end to come for them: the reads
  // the adapter's own shutdown or cut-off stopped, and what the release of
  // a meeting's app stopped. Each release lets go of those no worker holds.
  std::vector<std::shared_ptr<JexoAppEvent>> retained_;
  // The events one meeting's shutdown stopped, kept until EndMeeting, once
  // the meeting's threads have ended: a worker woken by the stop of a read
  // may still be reading the error it was handed, which goes with the
  // read's last reference.
  std::unordered_map<ShutdownMeetingMapKey, std::vector<std::shared_ptr<JexoAppEvent>>>
      stopped_events_;
  // The batches the Pumps under way are delivering, each on its Pump's stack.
  std::vector<Batch*> delivering_;
  std::unordered_map<ShutdownMeetingMapKey, bool> shutdown_meetings_;
  // Who may change each instance's marks above; with mutex_.
  InstanceOwners owners_;
  // Wakes the polls' pauses at a shutdown or cut-off; with mutex_.
  std::condition_variable poll_pause_;
  // Set once, under mutex_; read without it before each host call.
  std::atomic<bool> host_cut_off_{false};
  // What every host call of the adapter goes through: the Manager's, which
  // is its owner's, so that no call begins once the owner's cut-off has
  // returned; a gate of its own without a Manager.
  std::shared_ptr<HostGate> host_calls_;
};

}  // namespace jexobase
