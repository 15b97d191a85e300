/*
 * Collects contact events in memory while a meeting runs and turns them into stored user and
 * device records when it ends. Participant-list updates open, close or drop events, and
 * SetVerifiedTails adds the chain tails without which an event is not written. Shutdown then
 * filters the events, takes them newest first and writes a user before that user's devices. The
 * functions ending in _locked expect RecordParticipantInfo to hold mutex_. What has been written
 * is kept in written_, so a Shutdown that failed can be called again.
 */
#include "contacts/contact_recorder.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/time_format.h"
#include "core/trace_logger.h"
#include "keymaterial/fp_sigchain_tails.h"
#include "raradiver/i_raradiver_client.h"
#include "zududur/cpp/public_key_hex.h"

namespace jexobase::contacts {

namespace {

void debug(const LabelingLogger& logger, const std::shared_ptr<Context>& ctx,
           const std::string& func, int line, const std::string& msg) {
  logger.Log(ctx, nullptr, func, line, msg, LogLevel_Debug);
}

}  // namespace

ContactRecorder::ContactRecorder(GlobalContext* gctx, IContactStorage* storage,
                                 const MeetingParticipant& self)
    : Contextified(gctx),
      LabelingLogger(GetLog(), "ContactRecorder"),
      storage_(storage),
      self_(self) {}

void ContactRecorder::RecordParticipantInfo(const std::shared_ptr<Context>& ctx,
                                            const ParticipantInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  const TraceLogger trace(ctx,
                          "keyed:" + std::to_string(info.keyed.size()) +
                              " left:" + std::to_string(info.left.size()) +
                              " kicked:" + std::to_string(info.kicked.size()),
                          this, "RecordParticipantInfo", __LINE__);

  // The limit is tested on total_keyed, not on the length of the keyed list: 25 still records, 26
  // does not. Above it the update's leaves and kicks are not applied either.
  if (info.total_keyed > static_cast<uint32_t>(max_participants)) {
    debug(*this, ctx, "RecordParticipantInfo", __LINE__,
          "skipping new records and closing old ones. total keyed (" +
              std::to_string(info.total_keyed) + ") exceeds max participants");
    // The closed events stay in events_, so Shutdown can still write those that are long enough
    // and verified.
    for (auto& entry : events_) entry.second.Leave(*GetClock());
    return;
  }

  using Step =
      void (ContactRecorder::*)(const std::shared_ptr<Context>&, const ParticipantInfoUser&);
  // Each participant has its own try block, so one that throws is logged and the rest of the list
  // is still handled.
  const auto record_each = [&](const std::vector<ParticipantInfoUser>& participants, Step step,
                               const std::string& what) {
    for (const auto& participant : participants) {
      try {
        (this->*step)(ctx, participant);
      } catch (const std::exception& e) {
        debug(*this, ctx, "RecordParticipantInfo", __LINE__,
              "unable to record " + what + " for " + participant.printf_short() +
                  " reason: " + e.what());
      }
    }
  };
  // Joins go first, so a participant listed as both keyed and left in one update ends with a
  // closed event, and one that is also kicked ends with none.
  record_each(info.keyed, &ContactRecorder::record_join_locked, "join");
  record_each(info.left, &ContactRecorder::record_leave_locked, "leave");
  record_each(info.kicked, &ContactRecorder::record_kick_locked, "kick");
}

void ContactRecorder::record_join_locked(const std::shared_ptr<Context>& ctx,
                                         const ParticipantInfoUser& participant) {
  if (participant.get_participant() == self_) {
    debug(*this, ctx, "record_join_locked", __LINE__, "ignoring contact event for self");
    return;
  }
  // A participant whose lowest visibility bit is not set is turned away here, before events_ is
  // touched.
  if ((participant.get_identity().get_id_visibility().raw & 1) == 0) {
    debug(*this, ctx, "record_join_locked", __LINE__,
          "ignoring contact event non-visible user: " + participant.printf_short());
    return;
  }
  const auto key = participant.ToMapKey();
  const auto found = events_.find(key);
  // A verified event is kept with its tails and join time when the participant is announced again.
  // An unverified one is replaced below by a new event, so its stay is counted from the latest
  // join.
  if (found != events_.end() && found->second.verified()) {
    debug(*this, ctx, "record_join_locked", __LINE__,
          "duplicate join " + participant.printf_short());
    return;
  }
  debug(*this, ctx, "record_join_locked", __LINE__,
        "recording join: " + participant.printf_short());
  contactEvent event;
  event.participant = participant;
  event.Join(*GetClock());
  events_[key] = std::move(event);
}

void ContactRecorder::record_leave_locked(const std::shared_ptr<Context>& ctx,
                                          const ParticipantInfoUser& participant) {
  const auto found = events_.find(participant.ToMapKey());
  if (found == events_.end()) {
    debug(*this, ctx, "record_leave_locked", __LINE__,
          "leaving user " + participant.printf_short() + " not found in ContactRecorder");
    return;
  }
  debug(*this, ctx, "record_leave_locked", __LINE__,
        "recording leave: " + participant.printf_short());
  // The event stays in the map, since its length is judged only at Shutdown.
  found->second.Leave(*GetClock());
}

void ContactRecorder::record_kick_locked(const std::shared_ptr<Context>& ctx,
                                         const ParticipantInfoUser& participant) {
  debug(*this, ctx, "record_kick_locked", __LINE__,
        "recording kick: " + participant.printf_short());
  // Erasing a key that is not there does nothing, so a kick without a recorded join has no effect.
  events_.erase(participant.ToMapKey());
}

void ContactRecorder::RemoveFromRecording(const std::shared_ptr<Context>& ctx,
                                          const ParticipantInfoUser& participant) {
  std::lock_guard<std::mutex> lock(mutex_);
  const TraceLogger trace(ctx, participant.printf_short(), this, "RemoveFromRecording", __LINE__);
  events_.erase(participant.ToMapKey());
}

void ContactRecorder::SetVerifiedTails(const std::shared_ptr<Context>& ctx,
                                       const ParticipantInfoUser& participant,
                                       const raradiver::v1::LinkHash& user_chain_tail,
                                       const raradiver::v1::LinkHash& account_chain_tail) {
  std::lock_guard<std::mutex> lock(mutex_);
  const TraceLogger trace(ctx, participant.printf_short(), this, "SetVerifiedTails", __LINE__);
  const auto found = events_.find(participant.ToMapKey());
  if (found == events_.end()) return;
  found->second.user_chain_tail = user_chain_tail;
  found->second.account_chain_tail = account_chain_tail;
}

bool ContactRecorder::is_significant(const contactEvent& event) const {
  // The overlap of 10 minutes becomes 600,000,000,000 ns, and a stay of exactly that length
  // counts. No lock is taken here, because Shutdown calls this with the non-recursive mutex_
  // already held.
  const int64_t min_ns = std::chrono::nanoseconds(min_overlap).count();
  return event.Stay(*GetClock()) >= min_ns && event.verified();
}

void ContactRecorder::Shutdown(const std::shared_ptr<Context>& ctx) {
  std::lock_guard<std::mutex> lock(mutex_);
  const TraceLogger trace(ctx, std::to_string(events_.size()) + " events", this, "Shutdown",
                          __LINE__);
  // Writing again would count the meeting twice.
  if (complete_) {
    debug(*this, ctx, "Shutdown", __LINE__, "recording already written");
    return;
  }

  std::vector<contactEvent> kept;
  for (const auto& entry : events_) {
    const contactEvent& event = entry.second;
    if (is_significant(event)) {
      kept.push_back(event);
    } else {
      debug(*this, ctx, "Shutdown", __LINE__,
            "skipping event for: " + event.participant.printf_short() +
                " min overlap not met ctime: " + fmtTimeMs(event.ctime) +
                " etime: " + fmtTimeMs(event.etime));
    }
  }
  // The newest event of a user gives its record.
  std::sort(kept.begin(), kept.end(),
            [](const contactEvent& a, const contactEvent& b) { return a.joined_at > b.joined_at; });

  const auto cloud_id = static_cast<uint32_t>(GetJBClient()->GetCloudID());

  // One failing event must not cost the others their records: each failure
  // is logged, and the first one reaches the caller once all are tried. What
  // was written is remembered, so that a later call writes only what failed.
  std::unordered_set<UserID> failed_users;
  std::exception_ptr first_failure;
  for (const auto& event : kept) {
    const UserID uid = event.participant.get_uid();
    // A device record is of no use without its user's record.
    if (failed_users.count(uid) != 0) continue;
    const JBDeviceID device_id = event.participant.get_untrusted_jb_device_id();
    const auto user = written_.find(uid);
    const bool new_user = user == written_.end();
    // new_user is tested first, because user is then the end iterator and must not be
    // dereferenced. Example: a user with kept events on two devices, joined at 10:00 and 10:20,
    // gets the user record from the 10:20 event; the 10:00 event finds new_user false and adds
    // only its device, so the meeting is counted once.
    const bool new_device = new_user || user->second.count(device_id) == 0;
    try {
      // Decoded before anything is written, so that a participant with a bad
      // key leaves no trace, and the user's next event can give its record.
      std::optional<jexobox::signing::PublicKey> key;
      if (new_device) key = EdDSAPublicKeyFromHex(event.participant.get_device_public_key_hex());
      if (new_user) {
        try {
          FPUserSigchainTails tails({{ChainType::USER, event.user_chain_tail},
                                     {ChainType::ACCOUNT, event.account_chain_tail}});
          storage_->CreateContactUserRecord(ctx, uid, cloud_id, event.ctime, tails, true);
        } catch (...) {
          // The set is local to this call: the user's older events are skipped now, and a later
          // Shutdown tries the user again.
          failed_users.insert(uid);
          throw;
        }
      }
      // Reached only once the user record exists, this entry marks the user as written even if the
      // device write below throws. A repeated call then retries the device alone and does not add
      // another meeting to the count.
      auto& devices = written_[uid];
      if (key) {
        storage_->CreateContactDeviceRecord(ctx, uid, cloud_id, device_id, *key);
        devices.insert(device_id);
      }
    } catch (const std::exception& e) {
      debug(*this, ctx, "Shutdown", __LINE__,
            "unable to record contact for " + event.participant.printf_short() +
                " reason: " + e.what());
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  if (first_failure) std::rethrow_exception(first_failure);
  // Not reached when a failure was rethrown, which leaves the recorder open to another Shutdown.
  complete_ = true;
}

}  // namespace jexobase::contacts
