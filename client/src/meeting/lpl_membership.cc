/*
 * Decides who may be keyed into the meeting and turns departures into entries of the list being
 * built. A join and the checks around it share one judgement, admissionRefusalLocked, whose
 * verdict refuseLocked turns into an exception. A departure goes from heard_departures_ to
 * removal_queue_, and leaves the queue once the key sequence number has passed the one it was
 * recorded under. Listing it also fills the records of kicked users and left key packs that later
 * judgements read. mutex_ guards the lists and queues; where left_device_keys_mutex_ is needed as
 * well, it is taken second.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/context.h"
#include "core/internal_error.h"
#include "core/log_level.h"
#include "core/require_worker_thread.h"
#include "core/trace_logger.h"
#include "meeting/admission_check_hook.h"
#include "meeting/lpl.h"

namespace jexobase::lpl {

// The result can be dropped: this box cannot fail, and a refusal still leaves as an exception.
void Runner::AddKeyedParticipant(const std::shared_ptr<Context>& ctx,
                                 const ParticipantInfoUser& user) {
  // This device holds the key it made: nothing is boxed for it.
  AddKeyedParticipant(ctx, user, [] { return true; });
}

// Returns false only when box does, and then nothing is listed. box runs with mutex_ held, so it
// must not call a method that locks mutex_ again. It also runs for a participant that is already
// keyed.
bool Runner::AddKeyedParticipant(const std::shared_ptr<Context>& ctx,
                                 const ParticipantInfoUser& user,
                                 const std::function<bool()>& box) {
  RequireWorkerThread(*ctx, "AddKeyedParticipant", __LINE__);
  const TraceLogger trace(ctx, user.printf(), this, __func__, __LINE__);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The list that judges the join is the one being taken over: the join
    // waits for it, and then hears its verdict below.
    awaitTakeOverLocked(lock);
    if (const Refusal refusal = admissionRefusalLocked(user); refusal != Refusal::kNone) {
      refuseLocked(ctx, user, refusal);
    }
    // Judged, boxed and listed in one step: a list naming a member keyed
    // whose box was never written (the lead ended in between) would tell
    // everyone it holds a key it lacks, and a departure heard in between
    // would be boxed the key made for it.
    if (!box()) return false;
    // A rekey pass hands over every participant again; only a new one
    // changes the list, and only then is the loop woken.
    const auto next = getNext();
    // True means boxed, not newly added: box has already run for this user as well.
    if (state_->isKeyed(user) || next->isKeyed(user)) return true;
    next->addKeyedParticipant(user, &uid_by_participant_);
  }
  GetClock()->cond_notify_all(&cv_);
  return true;
}

// Gives the verdict of a join without listing anybody. Unlike AddKeyedParticipant it does not wait
// for a take-over to end, and the lock is released on return, so a later join may still be judged
// differently.
void Runner::CheckAdmission(const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& user) {
  RequireWorkerThread(*ctx, "CheckAdmission", __LINE__);
  std::lock_guard<std::mutex> lock(mutex_);
  if (const Refusal refusal = admissionRefusalLocked(user); refusal != Refusal::kNone) {
    refuseLocked(ctx, user, refusal);
  }
}

// Reports the verdict instead of throwing it. False does not mean admitted: a departing
// participant or a locked meeting also gives false, as those refusals can pass.
bool Runner::RefusedForGood(const ParticipantInfoUser& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reached with mutex_ held: a hook that entered a locking method of this object on the same
  // thread would deadlock.
  AdmissionCheckHook::Reached(user.get_participant());
  const Refusal refusal = admissionRefusalLocked(user);
  return refusal == Refusal::kKicked || refusal == Refusal::kLeftKeyPack;
}

// The first match wins, so the order of the tests decides which refusal is reported. A kicked user
// whose removal is still queued is reported as kicked, while one that carries its old key pack
// counts as departing until the queue lets it go. The caller holds mutex_ and state_ must be set.
Runner::Refusal Runner::admissionRefusalLocked(const ParticipantInfoUser& user) {
  const auto next = getNext();
  // Kicks are kept by user id: every device of a kicked user is refused.
  if (state_->isKicked(user) || next->isKicked(user) || kickedBefore(user)) {
    return Refusal::kKicked;
  }
  // Gone from the moment the host says so, whichever key is being made.
  if (departingLocked(user.get_participant())) return Refusal::kDeparting;
  // A mapping or key pack used before leaving, carried again by anybody,
  // is no new join: a participant that rejoins comes with a new key pack,
  // which only a device that knows the one it left with can tell. The pack
  // it left with stays refused once its entry is pushed off the left list's
  // bound; one this device never learnt is judged while the entry is listed.
  if (leftWithKeyPack(user) ||
      ((state_->isLeft(user) || next->isLeft(user)) && leftPackUnknownLocked(user))) {
    // Example: a device left with pack A and this device recorded A. Coming back with A it is
    // refused here; coming back with B it passes on to the lock test. Had no pack been recorded
    // for it, B would be refused too while its left entry is listed.
    return Refusal::kLeftKeyPack;
  }
  // The lock turns away only users that neither list knows, so those already in the meeting can be
  // keyed again while it is locked.
  if (state_->is_locked && !state_->existingParticipant(user) && !next->existingParticipant(user)) {
    return Refusal::kLocked;
  }
  return Refusal::kNone;
}

// Ends in an exception on each path, kNone included, which would be treated as a lock rejection.
// Callers therefore test for kNone first. The refusals share the code 7004 and differ in their
// message.
void Runner::refuseLocked(const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& user,
                          Refusal refusal) {
  switch (refusal) {
    case Refusal::kKicked:
      // This call ends by throwing, so control does not run on into the next case.
      reject_participant(ctx, user, "Kicked user rejected from meeting.");
    case Refusal::kLeftKeyPack:
      Log(ctx, nullptr, __func__, __LINE__,
          "not keying again with the key pack it left with: " + user.printf(), LogLevel_Info);
      throw InternalError(7004, "Participant left with this key pack, not keyed again.",
                          EXT_CODE_NONE);
    case Refusal::kDeparting:
      Log(ctx, nullptr, __func__, __LINE__, "not keying a departing participant: " + user.printf(),
          LogLevel_Info);
      throw InternalError(7004, "Participant is leaving, not keyed.", EXT_CODE_NONE);
    case Refusal::kLocked:
    case Refusal::kNone:
      break;
  }
  Log(ctx, nullptr, __func__, __LINE__, "blocking user from joining due to lock: " + user.printf(),
      LogLevel_Info);
  // Sent before the throw, which ends the method, and with mutex_ still held.
  sendMeetingLockRejection(ctx, user);
  throw InternalError(7004, "Meeting locked policy violated, new participant rejected.",
                      EXT_CODE_NONE);
}

// The wait releases mutex_, so whatever the caller read before this call may have changed. It also
// returns on shutdown with the take-over unfinished, and does not tell the caller which of the two
// ended it.
void Runner::awaitTakeOverLocked(std::unique_lock<std::mutex>& lock) {
  while (taking_over_list_ && !should_shutdown_) {
    // The timed wait can return after a second with the condition still false, so the outer loop
    // tests it again. This also bounds the delay if a flag changes without a notify.
    GetClock()->cond_wait_for(&cv_, lock, std::chrono::seconds(1),
                              [this] { return !taking_over_list_ || should_shutdown_; });
  }
}

// Example: with the take-over over and no leader change pending, a leader whose
// unread_list_holds_keys_ is set keeps waiting, while a participant that is not the leader goes
// on. Unlike awaitTakeOverLocked, giving up ends this wait too, so returning does not prove that
// the change was applied.
void Runner::awaitLeaderChangeAppliedLocked(std::unique_lock<std::mutex>& lock) {
  // A predecessor's list the host failed to read after the take-over holds
  // a leader's keys as the take-over does: it may record departures.
  const auto applied = [this] {
    return (!pending_set_leader_ && !taking_over_list_ &&
            !(is_leader_ && unread_list_holds_keys_)) ||
           should_shutdown_ || gave_up_;
  };
  while (!applied()) GetClock()->cond_wait_for(&cv_, lock, std::chrono::seconds(1), applied);
}

// The listener is told before the throw. Coming from refuseLocked, it is called with mutex_ held
// and must not enter a locking method of this object on the same thread.
void Runner::reject_participant(const std::shared_ptr<Context>& ctx,
                                const ParticipantInfoUser& user, const std::string& message) {
  Log(ctx, nullptr, __func__, __LINE__, message + user.printf(), LogLevel_Debug);
  heartbeat_listener_->OnParticipantRejected(ctx, user.get_participant());
  throw InternalError(7004, message, EXT_CODE_NONE);
}

// The caller supplies the entry, so the removal is queued even if neither list holds the user.
void Runner::RemoveParticipant(const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& user,
                               ParticipantLeftReason reason) {
  removeParticipant(ctx, user, user.ToMapKey(), reason);
}

// Only the key is known here: if state_ has no keyed or left entry for it, the removal is logged
// and dropped.
void Runner::RemoveParticipantByMapKey(const std::shared_ptr<Context>& ctx,
                                       const MeetingParticipant::MapKey& key,
                                       ParticipantLeftReason reason) {
  removeParticipant(ctx, std::nullopt, key, reason);
}

// try_emplace keeps the first sequence number: heard at 5 and again at 7, the departure stays at
// 5. That number later tells whether a key has been made since. From here on departingLocked
// refuses the participant, before any removal is queued.
void Runner::HearDeparture(const MeetingParticipant& p) {
  std::lock_guard<std::mutex> lock(mutex_);
  heard_departures_.try_emplace(p.ToMapKey(), state_ ? state_->mk_seqno : 0);
  departuresChangedLocked();
}

// Reports members whose departure is new in the later list. One that was already left or kicked in
// the earlier list is not reported again, and one that merely vanished without either record is
// not reported at all.
void Runner::hearVerifiedDeparturesLocked(const State& members, const State& before,
                                          const State& after) {
  std::vector<MeetingParticipant::MapKey> gone;
  for (const ParticipantInfoUser& member : members.keyed) {
    // Being keyed in the later list outweighs a left entry there: such a member is not gone.
    if (after.isKeyed(member)) continue;
    if ((after.isLeft(member) && !before.isLeft(member)) ||
        (after.isKicked(member) && !before.isKicked(member))) {
      gone.push_back(member.get_participant().ToMapKey());
    }
  }
  if (!gone.empty()) heartbeat_listener_->OnDeparturesVerified(gone);
}

// Answers from the flag that departuresChangedLocked keeps and takes no lock, so it can be asked
// with mutex_ held.
bool Runner::AwaitsKeyForDeparture() const { return departure_awaits_key_; }

// Has to run after each change to one of these three inputs, or AwaitsKeyForDeparture keeps giving
// the old answer.
void Runner::departuresChangedLocked() {
  departure_awaits_key_ =
      !heard_departures_.empty() || !removal_queue_.empty() || unread_list_holds_keys_;
}

// Moves a departure from heard_departures_ into the removal queue and tries at once to carry it
// out. Both happen under one hold of mutex_, so other threads never see a queued participant as
// not departing in between.
void Runner::removeParticipant(const std::shared_ptr<Context>& ctx,
                               const std::optional<ParticipantInfoUser>& user,
                               const MeetingParticipant::MapKey& key,
                               ParticipantLeftReason reason) {
  RequireWorkerThread(*ctx, "removeParticipant", __LINE__);
  const TraceLogger trace(
      ctx, key.printf_short() + " reason: " + std::to_string(static_cast<std::int32_t>(reason)),
      this, __func__, __LINE__);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<std::uint32_t> heard_at;
    if (const auto heard = heard_departures_.find(key); heard != heard_departures_.end()) {
      heard_at = heard->second;
      heard_departures_.erase(heard);
    }
    std::optional<ParticipantInfoUser> entry = user;
    // Keyed entries are tried first, then left ones. A participant already listed as left can
    // still be removed by the host, and its entry supplies the user that is then kicked.
    if (!entry) {
      if (const auto* keyed = state_->keyed.find(key)) {
        entry = *keyed;
      } else if (const auto* left = state_->left.find(key)) {
        entry = *left;
      }
    }
    if (!entry) {
      // The heard departure was erased above, so the flag must be worked out again on this early
      // return as well.
      departuresChangedLocked();
      Log(ctx, nullptr, __func__, __LINE__, "unknown map_key: " + key.printf_short(),
          LogLevel_Debug);
      return;
    }
    // Example with mk_seqno at 7: a departure heard at 5 is queued with 5 and the drain below
    // lists it at once, while one never heard gets 7 and waits for 8. The minimum keeps a number
    // above the current one from making the removal wait for more than the next key.
    removal_queue_.push_back(removeParticipantInfo{
        *entry, std::min(heard_at.value_or(state_->mk_seqno), state_->mk_seqno),
        GetClock()->MonotonicTime(), reason});
    // A key made since the departure was heard was boxed to nobody leaving:
    // the removal need not wait for another.
    drainRemovalQueueLocked(ctx);
    departuresChangedLocked();
  }
  GetClock()->cond_notify_all(&cv_);
}

bool Runner::IsQueuedForRemoval(const std::shared_ptr<Context>& ctx, const MeetingParticipant& p) {
  RequireWorkerThread(*ctx, "IsQueuedForRemoval", __LINE__);
  const TraceLogger trace(ctx, "IsQueuedForRemoval", this, __func__, __LINE__);
  std::lock_guard<std::mutex> lock(mutex_);
  return queuedForRemovalLocked(p);
}

// Compares whole participants, whereas heard_departures_ is looked up by map key.
bool Runner::queuedForRemovalLocked(const MeetingParticipant& p) const {
  return std::any_of(
      removal_queue_.begin(), removal_queue_.end(),
      [&](const removeParticipantInfo& queued) { return queued.user.get_participant() == p; });
}

// Stays true after the departure has moved into the removal queue, until a drain takes it out.
bool Runner::DepartureHeard(const MeetingParticipant& p) {
  std::lock_guard<std::mutex> lock(mutex_);
  return departingLocked(p);
}

bool Runner::departingLocked(const MeetingParticipant& p) const {
  return heard_departures_.contains(p.ToMapKey()) || queuedForRemovalLocked(p);
}

bool Runner::keyedForLockRequestLocked(const ParticipantInfoUser& user) {
  // The host reported it gone before the pass that removes it from the list.
  return !departingLocked(user.get_participant()) && keyedEntryLocked(user) != nullptr;
}

bool Runner::KeyedUnderPack(const ParticipantInfoUser& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (departingLocked(user.get_participant())) return false;
  const ParticipantInfoUser* const keyed = keyedEntryLocked(user);
  return keyed != nullptr && keyed->get_pkp_hash() == user.get_pkp_hash();
}

// Answers as if the list being built were already in force: its keyed entry comes first, and a
// participant it lists as left or kicked is not looked up in state_. The result points into a
// list, so it may be used only under the same hold of mutex_.
const ParticipantInfoUser* Runner::keyedEntryLocked(const ParticipantInfoUser& user) {
  if (state_ == nullptr) return nullptr;
  const auto next = getNext();
  if (const ParticipantInfoUser* const building = next->keyed.find(user.ToMapKey())) {
    return building;
  }
  // Tested after the keyed lookup, so a participant that left and was keyed again in the list
  // being built still counts as keyed.
  if (next->isLeft(user) || next->isKicked(user)) return nullptr;
  return state_->keyed.find(user.ToMapKey());
}

// True while a lock request is pending, or while this device is keyed in neither the current list
// nor the one being built.
bool Runner::AwaitsLeadersAnswer(const std::shared_ptr<Context>& ctx) {
  RequireWorkerThread(*ctx, "AwaitsLeadersAnswer", __LINE__);
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_lock_request_ != nullptr || (!state_->isKeyed(me_) && !getNext()->isKeyed(me_));
}

// Lists each removal whose key has been replaced and keeps the others, in their order, for a later
// pass. The caller holds mutex_.
void Runner::drainRemovalQueueLocked(const std::shared_ptr<Context>& ctx) {
  if (removal_queue_.empty()) {
    return;
  }
  Log(ctx, nullptr, __func__, __LINE__, "size: " + std::to_string(removal_queue_.size()),
      LogLevel_Debug);
  const std::int64_t now = GetClock()->MonotonicTime();
  std::vector<removeParticipantInfo> kept;
  for (const auto& queued : removal_queue_) {
    // For the log only; the sequence number alone decides. The cast truncates, so a wait of
    // 2,900,000 ns is logged as 2ms.
    const auto delayed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::nanoseconds(now - queued.queued_at))
                             .count();
    Log(ctx, nullptr, __func__, __LINE__,
        "executing remove: user: " + queued.user.printf_short() +
            " reason: " + std::to_string(static_cast<std::int32_t>(queued.reason)) + " last_gen: " +
            std::to_string(queued.generation) + " delayed: " + std::to_string(delayed) + "ms",
        LogLevel_Debug);
    // A removal recorded at 7 is kept while mk_seqno is 7 and goes through at 8: the participant
    // may hold key 7, and only a later one can leave it out.
    if (queued.generation >= state_->mk_seqno) {
      Log(ctx, nullptr, __func__, __LINE__,
          "skipping remove: user: " + queued.user.printf_short() + " last_gen: " +
              std::to_string(queued.generation) + " mk_seqno: " + std::to_string(state_->mk_seqno),
          LogLevel_Debug);
      kept.push_back(queued);
      continue;
    }
    listDepartureLocked(ctx, queued);
  }
  Log(ctx, nullptr, __func__, __LINE__, std::to_string(kept.size()) + " removals after pass",
      LogLevel_Debug);
  // Replaced only after the loop, which walks the old queue. If listing throws midway, the queue
  // stays whole.
  removal_queue_ = std::move(kept);
  departuresChangedLocked();
}

void Runner::listQueuedDeparturesLocked(const std::shared_ptr<Context>& ctx) {
  // Listed now, they still wait in the queue for the key that removes them:
  // no step of the key they hold is made meanwhile.
  for (const auto& queued : removal_queue_) listDepartureLocked(ctx, queued);
}

// Acts on the reasons Removed and Left; any other lists nothing. The tests look at state_, not at
// the list being built, so a departure listed early is listed again by the drain if that list has
// not been taken over yet.
void Runner::listDepartureLocked(const std::shared_ptr<Context>& ctx,
                                 const removeParticipantInfo& queued) {
  if (queued.reason == ParticipantLeftReason_Removed && !state_->isKicked(queued.user)) {
    getNext()->removeParticipant(queued.user, queued.reason, &uid_by_participant_);
    trackKickedUser(queued.user);
  } else if (queued.reason == ParticipantLeftReason_Left && !state_->isLeft(queued.user)) {
    // Read before the removal, which takes away the keyed entry the hash belongs to.
    const std::string key_pack_hash = getNext()->keyedPackHash(queued.user);
    getNext()->removeParticipant(queued.user, queued.reason, &uid_by_participant_);
    trackLeftUserDeviceKey(ctx, queued.user, key_pack_hash);
  }
}

// For callers that do not hold mutex_. Unlike removeParticipant it does not notify cv_.
void Runner::DrainRemovalQueue(const std::shared_ptr<Context>& ctx) {
  const TraceLogger trace(ctx, "DrainRemovalQueue", this, __func__, __LINE__);
  std::lock_guard<std::mutex> lock(mutex_);
  drainRemovalQueueLocked(ctx);
}

void Runner::trackLeftUserDeviceKey(const std::shared_ptr<Context>& ctx,
                                    const ParticipantInfoUser& user,
                                    const std::string& key_pack_hash) {
  const TraceLogger trace(ctx, "trackLeftUserDeviceKey", this, __func__, __LINE__);
  std::lock_guard<std::mutex> lock(left_device_keys_mutex_);
  left_device_keys_[{user.get_uid(), user.get_device_id()}].insert(
      EdDSAPublicKeyHex(user.get_device_public_key_hex()));
  // Without a hash the participant stays out of left_packs_known_, and leftPackUnknownLocked goes
  // on reporting its pack as unknown. A hash recorded by an earlier call is kept.
  if (key_pack_hash.empty()) return;
  left_key_packs_.insert(key_pack_hash);
  // Set together with the hash: from now on a different pack from this participant can be
  // recognised as new.
  left_packs_known_.insert(user.get_participant().ToMapKey());
}

// Fills the same records as listDepartureLocked, but changes neither the lists nor the queue.
void Runner::trackDeparture(const std::shared_ptr<Context>& ctx, const Departure& departure) {
  if (departure.kicked) {
    trackKickedUser(departure.user);
  } else {
    trackLeftUserDeviceKey(ctx, departure.user, departure.key_pack_hash);
  }
}

// Kept apart from the lists, so the user is still refused once their kicked entries no longer name
// it.
void Runner::trackKickedUser(const ParticipantInfoUser& user) {
  std::lock_guard<std::mutex> lock(left_device_keys_mutex_);
  kicked_users_.insert(user.get_uid());
}

bool Runner::kickedBefore(const ParticipantInfoUser& user) {
  std::lock_guard<std::mutex> lock(left_device_keys_mutex_);
  return kicked_users_.contains(user.get_uid());
}

// A user without a pack hash never matches, which leaves it to the test for unknown packs.
bool Runner::leftWithKeyPack(const ParticipantInfoUser& user) {
  const std::string key_pack_hash = user.get_pkp_hash();
  std::lock_guard<std::mutex> lock(left_device_keys_mutex_);
  return !key_pack_hash.empty() && left_key_packs_.contains(key_pack_hash);
}

bool Runner::leftPackUnknownLocked(const ParticipantInfoUser& user) {
  // Its own pack this device made.
  if (user.get_participant() == me_.get_participant()) return false;
  std::lock_guard<std::mutex> lock(left_device_keys_mutex_);
  return !left_packs_known_.contains(user.get_participant().ToMapKey());
}

// Copies of the current list's entries; a participant only in the list being built is not among
// them. Empty before there is a state.
std::vector<ParticipantInfoUser> Runner::GetKeyedParticipants() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!state_) {
    return {};
  }
  return {state_->keyed.begin(), state_->keyed.end()};
}

std::uint32_t Runner::GetMkSeqno() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ ? state_->mk_seqno : 0;
}

// The higher of the two numbers: with the state at 6 and signed_generation_ at 7 the answer is 7.
std::uint32_t Runner::SignedGeneration() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::max(state_ ? state_->mk_seqno : 0, signed_generation_);
}

// Needed before admissions are judged: leftPackUnknownLocked recognises this device's own pack by
// me_.
void Runner::InitializeMe(const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& user) {
  const TraceLogger trace(ctx, "InitializeMe", this, __func__, __LINE__);
  std::lock_guard<std::mutex> lock(mutex_);
  me_ = user;
}

void Runner::OnParticipantProfileUpdate(const std::shared_ptr<Context>& ctx,
                                        const ParticipantInfoUser& user) {
  RequireWorkerThread(*ctx, "OnParticipantProfileUpdate", __LINE__);
  const TraceLogger trace(ctx, user.printf(), this, __func__, __LINE__);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Done before the lookup, so this person's own profile is replaced even if the update then
    // throws for want of a list entry.
    if (me_.SamePerson(user)) {
      me_ = user;
    }
    if (!profileUpdateLocked(user)) {
      throw InternalError(2, "OnParticipantProfileUpdate: participant not found", EXT_CODE_NONE);
    }
  }
  GetClock()->cond_notify_all(&cv_);
}

// Writes to the list being built and leaves state_ as it is, even if only state_ holds the user.
// One found neither keyed nor left, such as a user only listed as kicked, gives false.
bool Runner::profileUpdateLocked(const ParticipantInfoUser& user) {
  const auto next = getNext();
  if (next->isKeyed(user) || state_->isKeyed(user)) {
    next->keyed.insert_at_back(user, mergeParticipantUserWhole);
    return true;
  }
  if (next->isLeft(user) || state_->isLeft(user)) {
    next->left.insert_at_front(user, mergeParticipantUserWhole);
    return true;
  }
  return false;
}

}  // namespace jexobase::lpl
