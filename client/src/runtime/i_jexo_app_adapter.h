#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "api/participant_info.h"
#include "api/participant_roles.h"
#include "api/user_id.h"
#include "runtime/meeting_owner.h"
#include "runtime/shutdown_meeting_map_key.h"

namespace jexobase {

class Context;
class IClock;
class IJexoMeetingApp;

// The host's callbacks as a signed-in user's components reach them through
// the user's context: meeting values, participant and lock changes, roles,
// the memory store and the end of a user initialisation. The facade
// implements it over the host's callback objects.
//
// Meeting operations name their meeting instance by the meeting's
// description and the local user's participant in it. Once an instance is
// shut down its operations are refused, and the reads that a worker waits on
// for it are woken with JexoAppMeetingShutdownException.
class IJexoAppAdapter {
 public:
  using Bytes = std::vector<uint8_t>;

  virtual ~IJexoAppAdapter() = default;

  // Stores a meeting value through the host. The value, and the old value
  // when not empty, get the version byte in front; a non-empty old value asks
  // for the host's compare-and-set form. Refused once the instance is shut
  // down.
  virtual void SetMeetingValue(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                               const MeetingDesc& desc, const MeetingParticipant& participant,
                               const std::string& key, const Bytes& value,
                               const Bytes& old_value) = 0;

  // Drops the queued participant-list changes of one instance, which a host
  // that fetched the whole list no longer needs, and returns how many were
  // dropped; main thread only (else InternalError 1/64).
  virtual unsigned ClearOPICs(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                              const MeetingParticipant& participant) = 0;

  // The instance's marks below belong to the meeting object that joined it
  // last: a shutdown or an end from `owner` once a newer join took the
  // instance over changes nothing (the default owner is the whole
  // instance, whose calls always act).

  // Marks the instance shut down and stops the queued reads a worker waits
  // on for it; every other queued event stays and is delivered later. From
  // an owner a newer join superseded it marks nothing, yet still stops the
  // events of that owner's own life, so that its waiting reads wake.
  virtual void ShutdownMeeting(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                               const MeetingParticipant& participant, MeetingOwner owner = {}) = 0;
  // The host let go of the meeting whose app is `app`: every event addressed
  // to that app, queued or in a batch under delivery, is stopped (its
  // instance joined or not), for the host may free the app now.
  virtual void ReleaseMeetingApp(const std::shared_ptr<Context>& ctx,
                                 const IJexoMeetingApp* app) = 0;
  // Forgets the instance's shut-down mark; `owner` owns it from now on.
  virtual void JoinMeeting(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                           const MeetingParticipant& participant, MeetingOwner owner = {}) = 0;
  // `owner`'s join failed part way: the instance goes back to the meeting
  // object it took it from, if that one still runs.
  virtual void JoinFailed(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                          const MeetingParticipant& participant, MeetingOwner owner) = 0;
  // The instance is left and nothing of it runs any more: its shut-down mark
  // goes, as nothing is left for it to hold back.
  virtual void EndMeeting(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                          const MeetingParticipant& participant, MeetingOwner owner = {}) = 0;

  // Neither MemoryStoreSet nor MemoryStoreDelete waits for the host.
  virtual void MemoryStoreSet(const std::shared_ptr<Context>& ctx, const std::string& key,
                              const Bytes& value) = 0;
  // Whether the host has the key, its bytes in *out. On a worker it waits a
  // bounded time for the host's answer, then throws InternalError 1/111
  // "MemoryStoreGet timed out" and leaves *out alone; a host that throws
  // fails the worker at once with that exception. Any thread kind but main
  // and worker is refused with 1/65. A shutdown of `meeting` (or of the whole
  // adapter) wakes the waiting worker with the shutdown exception. Every
  // wait for the host here runs on `clock`, the caller's: the one its user's
  // time runs on at the moment it asks.
  virtual bool MemoryStoreGet(const std::shared_ptr<Context>& ctx, const std::string& key,
                              Bytes* out, const std::optional<ShutdownMeetingMapKey>& meeting,
                              IClock& clock) = 0;
  virtual void MemoryStoreDelete(const std::shared_ptr<Context>& ctx, const std::string& key) = 0;

  // Tell the host of a changed participant list or lock state. Refused once
  // the instance is shut down.
  virtual void OnParticipantInfoChanged(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                        const MeetingDesc& desc,
                                        const MeetingParticipant& participant,
                                        const ParticipantInfo& info) = 0;
  virtual void OnMeetingLockChanged(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                    const MeetingDesc& desc, const MeetingParticipant& participant,
                                    bool locked) = 0;

  // The end of a user initialisation, handed to the host's app unchanged.
  virtual void OnInitUserPersistentAuthEx(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                          const std::string& hardware_id,
                                          const std::string& access_token,
                                          const std::string& keyserver_address, bool success,
                                          const std::string& error) = 0;

  // Tell the host that the meeting instance cannot continue, or that a
  // participant was refused. Delivered like every host call, also after the
  // instance was shut down.
  virtual void OnMeetingAborted(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                const MeetingDesc& desc, const MeetingParticipant& participant,
                                const std::string& reason) = 0;
  virtual void OnParticipantRejected(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                     const MeetingDesc& desc, const MeetingParticipant& participant,
                                     const MeetingParticipant& rejected) = 0;

  // GetMeetingValues of the one key; empty when the key has no value.
  virtual Bytes GetMeetingValue(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                const MeetingDesc& desc, const MeetingParticipant& participant,
                                const std::string& key, IClock& clock) = 0;
  // GetMeetingValue whose wait on a worker ends after `limit` instead of the
  // usual time-out: for a read whose failure costs little and whose wait
  // must not hold the worker up.
  virtual Bytes GetMeetingValueWithin(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                      const MeetingDesc& desc,
                                      const MeetingParticipant& participant, const std::string& key,
                                      std::chrono::nanoseconds limit, IClock& clock) = 0;
  // GetMeetingValues whose wait on a worker ends after `limit`: the keys in
  // one host call, so that the wait is one limit however many keys it reads.
  virtual std::vector<Bytes> GetMeetingValuesWithin(const std::shared_ptr<Context>& ctx,
                                                    IJexoMeetingApp* app, const MeetingDesc& desc,
                                                    const MeetingParticipant& participant,
                                                    const std::vector<std::string>& keys,
                                                    std::chrono::nanoseconds limit,
                                                    IClock& clock) = 0;
  // One value per key, in key order, without the version byte; empty where
  // the key has no value. On the main thread the host is asked at once; on a
  // worker the read is queued and waited for a bounded time (InternalError
  // 1/111 "GetMeetingValues timed out"); any other thread kind is refused
  // with 1/65.
  virtual std::vector<Bytes> GetMeetingValues(const std::shared_ptr<Context>& ctx,
                                              IJexoMeetingApp* app, const MeetingDesc& desc,
                                              const MeetingParticipant& participant,
                                              const std::vector<std::string>& keys,
                                              IClock& clock) = 0;
  // On a worker, reads again at a short interval until every key has a value
  // and throws MeetingValuesMissing (InternalError 1/111 "polling for meeting
  // values timed out") once `timeout` has passed since the first read; a
  // failed read ends the poll with its own error. The interval and the
  // timeout are on `clock`, the caller's, so that a poll keeps the time of
  // the component that waits; the instance's shutdown and ctx's cancellation
  // end a pause at once. On the main thread it reads once, complete or not.
  virtual std::vector<Bytes> PollForMeetingValues(const std::shared_ptr<Context>& ctx,
                                                  IJexoMeetingApp* app, const MeetingDesc& desc,
                                                  const MeetingParticipant& participant,
                                                  const std::vector<std::string>& keys,
                                                  std::chrono::nanoseconds timeout,
                                                  IClock& clock) = 0;
  // Asks the host to delete a meeting value; does not wait.
  virtual void DeleteMeetingValue(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                  const MeetingDesc& desc, const MeetingParticipant& participant,
                                  const std::string& key) = 0;

  // The host's roles of `other`. On the main thread the host is asked at
  // once; from any other thread the question is queued and waited for a
  // bounded time (InternalError 1/111 "GetParticipantRole timed out").
  // Refused, or woken, by the instance's shutdown.
  virtual ParticipantRoles GetParticipantRoles(const std::shared_ptr<Context>& ctx,
                                               IJexoMeetingApp* app, const MeetingDesc& desc,
                                               const MeetingParticipant& participant,
                                               const MeetingParticipant& other, IClock& clock) = 0;
};

}  // namespace jexobase
