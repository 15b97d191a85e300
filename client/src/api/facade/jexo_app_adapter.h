#pragma once

#include <chrono>
#include <cstdint>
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
#include "runtime/shutdown_meeting_map_key.h"

namespace jexobase {

class Context;
class IJexoApp;
class IJexoMeetingApp;
class IMemoryStore;
class JexoAppEvent;
class Manager;

// Carries the library's calls into the host's callback objects: its app, the
// meetings' apps and its memory store. The host takes them only on its main
// thread: a call made on a main-thread context reaches the host at once, any
// other is queued as an event that Pump delivers, in order, on the next
// Heartbeat.
//
// Meeting operations name their meeting instance by the meeting's
// description and the local user's participant in it. Once an instance is
// shut down its operations are refused, and the reads that a worker waits on
// for it are woken with JexoAppMeetingShutdownException.
class JexoAppAdapter {
 public:
  using Bytes = std::vector<uint8_t>;

  // The host objects are not owned. The app receives the end of a user
  // initialisation; the Manager, when given, carries the adapter's log lines
  // to the host, which are dropped without one.
  JexoAppAdapter(IJexoApp* app, IMemoryStore* memory_store, Manager* manager = nullptr);

  // Appends to the queue; any thread.
  virtual void addEvent(const std::shared_ptr<JexoAppEvent>& event);

  // Stores a meeting value through the host. The value, and the old value
  // when not empty, get the version byte in front; a non-empty old value asks
  // for the host's compare-and-set form. Refused once the instance is shut
  // down.
  virtual void SetMeetingValue(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                               const MeetingDesc& desc, const MeetingParticipant& participant,
                               const std::string& key, const Bytes& value, const Bytes& old_value);

  // Releases the queued and stopped events undelivered; a worker still
  // waiting holds its own event and runs into its time-out.
  virtual ~JexoAppAdapter();
  JexoAppAdapter(const JexoAppAdapter&) = delete;
  JexoAppAdapter& operator=(const JexoAppAdapter&) = delete;

  // Throws JexoAppMeetingShutdownException(operation) when the instance is
  // shut down.
  virtual void checkMeetingShutdown(const MeetingDesc& desc, const MeetingParticipant& participant,
                                    const std::string& operation);

  // Hands every queued event to the host, first queued first; main thread
  // only. A host callback that throws ends the delivery: its exception leaves
  // Pump, and the events of the batch not yet delivered go back to the head
  // of the queue, ahead of any queued meanwhile, for the next Pump.
  virtual void Pump(const std::shared_ptr<Context>& ctx);
  // Drops the queued participant-list changes of one instance, which a host
  // that fetched the whole list no longer needs, and returns how many were
  // dropped; main thread only (else InternalError 1/64).
  virtual unsigned ClearOPICs(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                              const MeetingParticipant& participant);

  // ShutdownMeeting of the whole adapter: stops the pending reads of every
  // instance and from then on refuses memory-store reads.
  virtual void Shutdown(const std::shared_ptr<Context>& ctx);
  // Marks the instance shut down and stops the queued reads a worker waits
  // on for it; every other queued event stays and is delivered later. The
  // adapter-wide description dummy_meeting_ stops the reads of every
  // instance.
  virtual void ShutdownMeeting(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                               const MeetingParticipant& participant);
  // Forgets the instance's shut-down mark.
  virtual void JoinMeeting(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                           const MeetingParticipant& participant);

  // Neither MemoryStoreSet nor MemoryStoreDelete waits for the host.
  virtual void MemoryStoreSet(const std::shared_ptr<Context>& ctx, const std::string& key,
                              const Bytes& value);
  // Whether the host has the key, its bytes in *out. On a worker it waits for
  // the host's answer at most kEventTimeoutJA, then throws InternalError 1/111
  // "MemoryStoreGet timed out" and leaves *out alone; a host that throws
  // fails the worker at once with that exception. Any thread kind but main
  // and worker is refused with 1/65. A shutdown of `meeting` (or of the whole
  // adapter) wakes the waiting worker with the shutdown exception.
  virtual bool MemoryStoreGet(const std::shared_ptr<Context>& ctx, const std::string& key,
                              Bytes* out, const std::optional<ShutdownMeetingMapKey>& meeting);
  virtual void MemoryStoreDelete(const std::shared_ptr<Context>& ctx, const std::string& key);

  // Tell the host of a changed participant list or lock state. Refused once
  // the instance is shut down.
  virtual void OnParticipantInfoChanged(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                        const MeetingDesc& desc,
                                        const MeetingParticipant& participant,
                                        const ParticipantInfo& info);
  virtual void OnMeetingLockChanged(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                    const MeetingDesc& desc, const MeetingParticipant& participant,
                                    bool locked);

  // The end of a user initialisation, handed to the host's app unchanged.
  // The plain form has no error text of its own.
  virtual void OnInitUserPersistentAuth(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                        const std::string& hardware_id,
                                        const std::string& access_token,
                                        const std::string& keyserver_address, bool success);
  virtual void OnInitUserPersistentAuthEx(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                          const std::string& hardware_id,
                                          const std::string& access_token,
                                          const std::string& keyserver_address, bool success,
                                          const std::string& error);

  // Tell the host that the meeting instance cannot continue, or that a
  // participant was refused. Delivered like every host call, also after the
  // instance was shut down.
  virtual void OnMeetingAborted(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                const MeetingDesc& desc, const MeetingParticipant& participant,
                                const std::string& reason);
  virtual void OnParticipantRejected(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                     const MeetingDesc& desc, const MeetingParticipant& participant,
                                     const MeetingParticipant& rejected);

  // GetMeetingValues of the one key; empty when the key has no value.
  virtual Bytes GetMeetingValue(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                const MeetingDesc& desc, const MeetingParticipant& participant,
                                const std::string& key);
  // One value per key, in key order, without the version byte; empty where
  // the key has no value. On the main thread the host is asked at once; on a
  // worker the read is queued and waited for at most kEventTimeoutJA
  // (InternalError 1/111 "GetMeetingValues timed out"); any other thread kind
  // is refused with 1/65.
  virtual std::vector<Bytes> GetMeetingValues(const std::shared_ptr<Context>& ctx,
                                              IJexoMeetingApp* app, const MeetingDesc& desc,
                                              const MeetingParticipant& participant,
                                              const std::vector<std::string>& keys);
  // PollForMeetingValues of the one key.
  virtual Bytes PollForMeetingValue(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                    const MeetingDesc& desc, const MeetingParticipant& participant,
                                    const std::string& key, std::chrono::nanoseconds timeout);
  // On a worker, reads every kPollInterval until every key has a value and
  // throws InternalError 1/111 "polling for meeting values timed out" once
  // `timeout` has passed on the monotonic clock since the first read. On the
  // main thread it reads once, complete or not.
  virtual std::vector<Bytes> PollForMeetingValues(const std::shared_ptr<Context>& ctx,
                                                  IJexoMeetingApp* app, const MeetingDesc& desc,
                                                  const MeetingParticipant& participant,
                                                  const std::vector<std::string>& keys,
                                                  std::chrono::nanoseconds timeout);
  // Ask the host to delete meeting values; neither waits.
  virtual void DeleteMeetingValue(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                  const MeetingDesc& desc, const MeetingParticipant& participant,
                                  const std::string& key);
  virtual void DeleteMeetingValues(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                   const MeetingDesc& desc, const MeetingParticipant& participant,
                                   const std::vector<std::string>& keys);

  // The host's roles of `other`. On the main thread the host is asked at
  // once; from any other thread the question is queued and waited for at
  // most kEventTimeoutJA (InternalError 1/111 "GetParticipantRole timed
  // out"). Refused, or woken, by the instance's shutdown.
  virtual ParticipantRoles GetParticipantRoles(const std::shared_ptr<Context>& ctx,
                                               IJexoMeetingApp* app, const MeetingDesc& desc,
                                               const MeetingParticipant& participant,
                                               const MeetingParticipant& other);

  // The longest a worker waits for one answer from the host. Waits go
  // through the runtime's clock, so a test's clock can make them pass.
  static constexpr std::chrono::seconds kEventTimeoutJA{20};
  static constexpr std::chrono::milliseconds kPollInterval{50};
  // Names the adapter as a whole: its shutdown stops every pending read.
  static const MeetingDesc dummy_meeting_;

 private:
  // Checks the host's answer against the keys and strips each value's
  // version byte; never calls the host.
  std::vector<Bytes> getMeetingValues(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                      const std::vector<std::string>& keys,
                                      const std::vector<Bytes>& values);
  // Makes the host call of `event` at once on the main thread, else queues it.
  void pumpOrQueue(const std::shared_ptr<Context>& ctx, const std::shared_ptr<JexoAppEvent>& event);
  // Puts undelivered events back at the head of the queue, in their order.
  void requeueAtHead(std::vector<std::shared_ptr<JexoAppEvent>>::iterator first,
                     std::vector<std::shared_ptr<JexoAppEvent>>::iterator last);
  // Hands a line to the host's log; a line the Manager refuses is dropped.
  void logToHost(const std::shared_ptr<Context>& ctx, const std::string& line);

  // Guards the queue, the retained list and the shut-down set.
  std::mutex mutex_;
  Manager* manager_;
  IJexoApp* app_;
  IMemoryStore* memory_store_;
  std::vector<std::shared_ptr<JexoAppEvent>> queue_;
  // The reads a shutdown stopped; kept until the adapter goes.
  std::vector<std::shared_ptr<JexoAppEvent>> retained_;
  std::unordered_map<ShutdownMeetingMapKey, bool> shutdown_meetings_;
};

}  // namespace jexobase
