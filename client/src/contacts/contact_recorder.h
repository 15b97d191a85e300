#pragma once

// Turns one meeting into contact history: while the meeting runs it keeps a
// contact event for every other visible participant, and at Shutdown it
// writes the users met long enough with verified chains, and their devices.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "api/meeting_participant.h"
#include "api/participant_info.h"
#include "contacts/contact_event.h"
#include "contacts/i_contact_storage.h"
#include "core/labeling_logger.h"
#include "runtime/contextified.h"

namespace jexobase::contacts {

// Any thread may call it; one mutex serialises the operations, Shutdown's
// store writes included (recorder before store).
class ContactRecorder : public Contextified, public LabelingLogger {
 public:
  // A participant-list update with more keyed participants is not recorded.
  static constexpr int32_t max_participants = 25;
  // An event is written only when it lasted at least this long.
  static constexpr std::chrono::minutes min_overlap{10};

  // `storage` is not owned and must outlive the recorder; joins of
  // `self` are never recorded.
  ContactRecorder(GlobalContext* gctx, IContactStorage* storage, const MeetingParticipant& self);

  // Records the joins, leaves and kicks of one participant-list update.
  void RecordParticipantInfo(const std::shared_ptr<Context>& ctx, const ParticipantInfo& info);
  // Forgets the participant's event.
  void RemoveFromRecording(const std::shared_ptr<Context>& ctx,
                           const ParticipantInfoUser& participant);
  // Marks the participant's event verified; tails given before its join are
  // lost.
  void SetVerifiedTails(const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& participant,
                        const raradiver::v1::LinkHash& user_chain_tail,
                        const raradiver::v1::LinkHash& account_chain_tail);
  // Writes the meeting's contact records. After a failure a later call
  // writes the records that failed; once all are written, it writes nothing.
  void Shutdown(const std::shared_ptr<Context>& ctx);

  // Long enough (an open event counts up to now) and verified.
  bool is_significant(const contactEvent& event) const;

 private:
  void record_join_locked(const std::shared_ptr<Context>& ctx,
                          const ParticipantInfoUser& participant);
  void record_leave_locked(const std::shared_ptr<Context>& ctx,
                           const ParticipantInfoUser& participant);
  void record_kick_locked(const std::shared_ptr<Context>& ctx,
                          const ParticipantInfoUser& participant);

  IContactStorage* storage_;
  MeetingParticipant self_;
  std::mutex mutex_;
  std::unordered_map<MeetingParticipant::MapKey, contactEvent> events_;
  // The devices written, per user whose record is written.
  std::unordered_map<UserID, std::unordered_set<JBDeviceID>> written_;
  bool complete_ = false;
};

}  // namespace jexobase::contacts
