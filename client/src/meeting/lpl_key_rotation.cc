#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <gsl/narrow>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/meeting_key.h"
#include "client/meeting_crypto.pb.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/hex.h"
#include "core/log_level.h"
#include "core/proto_serialize.h"
#include "core/require_worker_thread.h"
#include "core/take_down.h"
#include "core/trace_logger.h"
#include "meeting/feature_flags.h"
#include "meeting/lpl.h"
#include "meeting/meeting_crypto_e2ee.h"
#include "meeting/meeting_tasks.h"
#include "runtime/manager.h"
#include "zududur/cpp/wipers.h"

namespace jexobase::lpl {

namespace {
constexpr std::int64_t kNanosPerMilli = 1'000'000;
// Both kinds of rotation log as the one the host knows.
constexpr const char* kRotationLabel = "OnKeyRotation";
}  // namespace

bool Runner::OnKeyRotation(const std::shared_ptr<Context>& ctx, const std::uint32_t& generation,
                           const std::chrono::milliseconds& delay) {
  RequireWorkerThread(*ctx, "OnKeyRotation", __LINE__);
  return rotate(ctx, generation, delay, nullptr) != OwnKey::kRefused;
}

Runner::OwnKey Runner::OnOwnKeyRotation(const std::shared_ptr<Context>& ctx,
                                        std::uint32_t generation, std::chrono::milliseconds delay,
                                        const OwnKeyLead& lead) {
  RequireWorkerThread(*ctx, "OnOwnKeyRotation", __LINE__);
  return rotate(ctx, generation, delay, &lead);
}

Runner::OwnKey Runner::rotate(const std::shared_ptr<Context>& ctx, std::uint32_t generation,
                              std::chrono::milliseconds delay, const OwnKeyLead* own_key_lead) {
  const TraceLogger trace(ctx, "generation: " + hexEncodeIntWithPrefix(generation), this,
                          kRotationLabel, __LINE__);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A rotation is judged by the role the host's newest leader change gives
    // this device. Judged by the one it held before, a new leader's own key
    // would wait as a follower's for a list, and be dropped by its take-over,
    // while a leader just replaced would take its successor's box for a key
    // of its own list, and then refuse every list of its successor that does
    // not reach it. A key made while the list is taken over is announced on
    // the list taken over, or the take-over would publish its predecessor's
    // generation over it and drop the departures it retired.
    awaitLeaderChangeAppliedLocked(lock);
    if (own_key_lead && (!is_leader_ || !own_key_lead->holds())) {
      Log(ctx, nullptr, kRotationLabel, __LINE__,
          "not announcing generation " + std::to_string(generation) +
              ": this device no longer leads the list it was made for",
          LogLevel_Info);
      return OwnKey::kNotLeading;
    }
    if (!is_leader_ && rotationChangesNothingLocked(generation)) {
      // "mkg" and seed boxes can be carried again by anybody; each would
      // otherwise queue the rotation again and move its switch later. A
      // step below the listed one would move the key in use to a key no
      // list names before it is dropped.
      lookAgainForLocked(generation);
      Log(ctx, nullptr, kRotationLabel, __LINE__,
          "ignoring generation already released, queued or passed: " + std::to_string(generation),
          LogLevel_Debug);
      return OwnKey::kAnnounced;
    }
    const std::optional<std::uint32_t> previous_in_use = in_use_generation_;
    if (in_use_generation_ && *in_use_generation_ >= generation) {
      Log(ctx, nullptr, kRotationLabel, __LINE__,
          "(check in-use) ignoring old generation, currently in use: " +
              std::to_string(*in_use_generation_),
          LogLevel_Debug);
    } else if (!is_leader_ && unlistedStepOfKeyInUseLocked(generation)) {
      // Anybody can name a later step of a key held here ("mkg"), and this
      // device can derive it: until a list names it, it is no key in use, or
      // the list's own step would look held and a take-over would list it.
      Log(ctx, nullptr, kRotationLabel, __LINE__,
          "a step no list names yet waits for one: " + std::to_string(generation), LogLevel_Debug);
    } else {
      in_use_generation_ = generation;
    }
    if (!is_leader_) {
      // A follower switches only once the leader's list announces the
      // generation; a failed release leaves nothing behind, so the rotation
      // that later brings the key is queued and released anew.
      boundQueuedStepsOfKeyLocked(ctx, generation);
      key_notify_infos_.push_back(keyNotifyInfo{generation, GetClock()->MonotonicTime(),
                                                static_cast<std::int64_t>(delay.count())});
      Log(ctx, nullptr, kRotationLabel, __LINE__,
          "queueing Jexo app key rotation callback: state: " + std::to_string(state_->mk_seqno) +
              " gen: " + std::to_string(generation) +
              " size: " + std::to_string(key_notify_infos_.size()),
          LogLevel_Debug);
      // A key the successor may name below the lead that ended waits for
      // a list of the successor's that does: the list applied may be that
      // lead's own. Else the list's own generation is the only one it
      // releases.
      if (state_->mk_seqno >= generation && !ownKeyOverLocked(generation)) {
        notifyKeyGenerationFromHeartbeatLocked(ctx, state_->mk_seqno);
      }
      return OwnKey::kAnnounced;
    }
    if (generation <= state_->mk_seqno) {
      Log(ctx, nullptr, kRotationLabel, __LINE__, "(leader) ignoring old generation",
          LogLevel_Debug);
      return OwnKey::kRefused;
    }
    Log(ctx, nullptr, kRotationLabel, __LINE__,
        "setting generation: " + hexEncodeIntWithPrefix(generation), LogLevel_Debug);
    const std::uint32_t previous_mk_seqno = state_->mk_seqno;
    state_->mk_seqno = generation;
    // The leader encrypts with the key it announces, whatever generation a
    // box it took as a follower named: that one no longer numbers the list.
    in_use_generation_ = generation;
    // The list announces a generation only once the media crypto has its
    // key; otherwise the rotation that comes with the key must still count
    // as new, and departures wait for a key that really moved on.
    if (!notifyKeyRotation(ctx, generation, delay)) {
      state_->mk_seqno = previous_mk_seqno;
      in_use_generation_ = previous_in_use;
      return OwnKey::kRefused;
    }
    // Only now does the lead count the key as announced: a refusal above
    // leaves it a key nobody else holds, which a lead change withdraws.
    if (own_key_lead) own_key_lead->took();
    drainRemovalQueueLocked(ctx);
  }
  GetClock()->cond_notify_all(&cv_);
  return OwnKey::kAnnounced;
}

void Runner::OnKeyReplaced(const std::shared_ptr<Context>& ctx, std::uint32_t generation) {
  RequireWorkerThread(*ctx, "OnKeyReplaced", __LINE__);
  const std::lock_guard<std::mutex> lock(mutex_);
  // A rotation still queued reads the key when it is released.
  if (is_leader_ || !released_generation_) return;
  const std::uint32_t released = *released_generation_;
  const KeySpan span = keySpanOf(feature_flags_);
  if (span.First(released) != span.First(generation) || released < generation) return;
  Log(ctx, nullptr, __func__, __LINE__,
      "sending the key of generation " + std::to_string(released) + " again", LogLevel_Info);
  notifyKeyRotation(ctx, released, std::chrono::milliseconds(0));
}

bool Runner::OnLeadersSeed(const std::shared_ptr<Context>& ctx, std::uint32_t generation,
                           bool seed_held) {
  RequireWorkerThread(*ctx, "OnLeadersSeed", __LINE__);
  std::unique_lock<std::mutex> lock(mutex_);
  // Counted for the lead it came in: one opened as the lead moves is the
  // new leader's, never one of the lead that ended.
  awaitLeaderChangeAppliedLocked(lock);
  if (!ownKeyOverLocked(generation)) return false;
  const KeySpan span = keySpanOf(feature_flags_);
  // A seed held here of a key the lead that ended made is that lead's, and
  // those it kicked may hold it: only a seed of the successor's own moves
  // the media crypto back to such a key. The key that lead took over from
  // is older than it, and only those staying hold it unless somebody
  // departed since: then a box alone moves nobody back to it, even while
  // the successor's take-over list names it (its departures wait for its
  // first key).
  if (seed_held && (span.First(generation) != span.First(own_key_over_->list_taken_over) ||
                    own_key_over_->departed_since)) {
    return false;
  }
  return boxed_over_own_.insert(span.First(generation)).second;
}

bool Runner::ownKeyOverLocked(std::uint32_t generation) const {
  if (is_leader_ || !own_key_over_) return false;
  const OwnKeyOver& over = *own_key_over_;
  const KeySpan span = keySpanOf(feature_flags_);
  return generation > over.shared && generation <= over.own &&
         span.First(generation) >= span.First(over.list_taken_over);
}

std::uint32_t Runner::successorsListFloorLocked() const {
  if (is_leader_ || !own_key_over_) return state_->mk_seqno;
  return std::min(state_->mk_seqno, own_key_over_->list_taken_over);
}

bool Runner::boxedOverOwnLocked(std::uint32_t generation) const {
  return boxed_over_own_.contains(keySpanOf(feature_flags_).First(generation));
}

bool Runner::movesBackToLocked(std::uint32_t generation) const {
  return ownKeyOverLocked(generation) && boxedOverOwnLocked(generation) && released_generation_ &&
         generation <= *released_generation_;
}

bool Runner::rotationChangesNothingLocked(std::uint32_t generation) const {
  // At or below a key the lead that ended made, a successor's key is still
  // to come, and the successor's lists need reach only the list that lead
  // took over from. Else lists never go back: a step below the listed one
  // is one no list will name. A full key's box below it still brings the
  // seed its steps are derived from.
  const bool successors_to_come = ownKeyOverLocked(generation);
  if (!successors_to_come && released_generation_ && generation <= *released_generation_) {
    return true;
  }
  const KeySpan span = keySpanOf(feature_flags_);
  const std::uint32_t key = span.First(generation);
  if (key != generation) {
    // The list a follower took, or a newer one of the leader's it verified
    // but could not take for lacking its key.
    const std::uint32_t list = successors_to_come
                                   ? successorsListFloorLocked()
                                   : std::max(state_->mk_seqno, awaited_generation_.value_or(0));
    if (!successors_to_come && generation < list) return true;
    // Whoever leads lists its steps as it makes them: a step further past
    // the list (or past its key, not listed yet) than a follower keeps
    // queued was named by somebody else, or is one the list will name
    // later and this follower derives then. Queued, such steps would push
    // the leader's own step out of the queue, and its switch delay with it.
    const std::uint32_t listed = span.First(list) == key ? list : key;
    if (generation > listed && generation - listed > kQueuedStepsPerKey) return true;
  }
  return std::any_of(key_notify_infos_.begin(), key_notify_infos_.end(),
                     [&](const keyNotifyInfo& info) { return info.generation == generation; });
}

void Runner::lookAgainForLocked(std::uint32_t generation) {
  for (keyNotifyInfo& info : key_notify_infos_) {
    if (info.generation == generation) info.looks_left = keyNotifyInfo::kLooksPerNaming;
  }
}

bool Runner::holdsGenerationLocked(std::uint32_t generation) const {
  if (released_generation_ && generation <= *released_generation_) return true;
  // Only the list's own generation is released: a rotation queued below it,
  // even of the key it steps, is dropped, and the step is derived anew.
  return std::any_of(key_notify_infos_.begin(), key_notify_infos_.end(),
                     [&](const keyNotifyInfo& info) { return info.generation == generation; });
}

void Runner::boundQueuedStepsOfKeyLocked(const std::shared_ptr<Context>& ctx,
                                         std::uint32_t generation) {
  const KeySpan span = keySpanOf(feature_flags_);
  const std::uint32_t key = span.First(generation);
  if (key == generation) return;
  // Anybody can name a step of a key held here ("mkg"), and a list names
  // one step, which this follower derives once a list names it if none is
  // queued: a step queued is kept for its switch delay, a few a key, the
  // earliest queued going first.
  const auto ofTheKey = [&](const keyNotifyInfo& info) {
    return span.First(info.generation) == key && info.generation != key;
  };
  const auto queued = static_cast<std::size_t>(
      std::count_if(key_notify_infos_.begin(), key_notify_infos_.end(), ofTheKey));
  if (queued < kQueuedStepsPerKey) return;
  key_notify_infos_.erase(std::min_element(key_notify_infos_.begin(), key_notify_infos_.end(),
                                           [&](const keyNotifyInfo& a, const keyNotifyInfo& b) {
                                             // Every step of the key before any other rotation.
                                             if (ofTheKey(a) != ofTheKey(b)) return ofTheKey(a);
                                             return a.queued_at < b.queued_at;
                                           }));
  Log(ctx, nullptr, kRotationLabel, __LINE__,
      "dropping the earliest queued step of generation " + std::to_string(generation) + "'s key",
      LogLevel_Debug);
}

void Runner::notifyKeyGenerationFromHeartbeatLocked(const std::shared_ptr<Context>& ctx,
                                                    const std::uint32_t& hb_gen) {
  if (is_leader_ || key_notify_infos_.empty()) {
    return;
  }
  Log(ctx, nullptr, __func__, __LINE__,
      "hb_gen: " + std::to_string(hb_gen) + " size: " + std::to_string(key_notify_infos_.size()),
      LogLevel_Debug);
  std::stable_sort(
      key_notify_infos_.begin(), key_notify_infos_.end(),
      [](const keyNotifyInfo& a, const keyNotifyInfo& b) { return a.generation < b.generation; });
  // Taken out before the notifications: a failed one is not retried.
  std::vector<keyNotifyInfo> queued = std::move(key_notify_infos_);
  key_notify_infos_.clear();
  const KeySpan span = keySpanOf(feature_flags_);
  for (const keyNotifyInfo& info : queued) {
    if (info.generation > hb_gen) {
      Log(ctx, nullptr, __func__, __LINE__, "not notifying gen: " + std::to_string(info.generation),
          LogLevel_Debug);
      key_notify_infos_.push_back(info);
      continue;
    }
    const std::int64_t elapsed = (GetClock()->MonotonicTime() - info.queued_at) / kNanosPerMilli;
    const std::int64_t diff = info.delay_ms - elapsed;
    const std::int64_t passed = std::max<std::int64_t>(0, diff);
    Log(ctx, nullptr, __func__, __LINE__,
        "sending notification: gen: " + std::to_string(info.generation) +
            " delay: " + std::to_string(passed) + "ms elapsed: " + std::to_string(elapsed) +
            "ms diff: " + std::to_string(diff) + "ms",
        LogLevel_Debug);
    if (ownKeyOverLocked(info.generation) && (span.First(info.generation) < span.First(hb_gen) ||
                                              !boxedOverOwnLocked(info.generation))) {
      // Only a key the successor's list names, with its box, moves the key
      // back. The list applied may be the ended lead's own, naming a later
      // key, as a follower's take-over bootstrap applies it: the key waits
      // for the successor's list, whose box has come already.
      key_notify_infos_.push_back(info);
      continue;
    }
    if (info.generation != hb_gen) {
      // No list names it, and none ever will: lists never go back. Told to
      // the host, each generation a seat named would cost a rotation there.
      Log(ctx, nullptr, __func__, __LINE__,
          "dropping gen " + std::to_string(info.generation) + ", below the listed one",
          LogLevel_Debug);
      continue;
    }
    const bool moving_back = movesBackToLocked(info.generation);
    const std::chrono::milliseconds delay{moving_back ? 0 : passed};
    if (notifyKeyRotation(ctx, info.generation, delay, moving_back)) {
      followedSuccessorLocked(info.generation);
    }
  }
}

void Runner::leadersListVerifiedLocked(const client::LPLHeartbeat& hb) {
  if (!own_key_over_) return;
  const std::optional<OwnHeartbeats::Entry> before = own_heartbeats_.Before(hb);
  if (before && before->own) followedSuccessorLocked(before->key_sequence);
}

void Runner::followedSuccessorLocked(std::uint32_t generation) {
  if (!own_key_over_) return;
  if (generation >= own_key_over_->own) {
    own_key_over_.reset();
    boxed_over_own_.clear();
    // What still waits below it is no news any more to a follower.
    std::erase_if(key_notify_infos_,
                  [&](const keyNotifyInfo& info) { return info.generation <= generation; });
    return;
  }
  // The keys made here above it are still no key of the successor's: each
  // waits for its box as the one followed did, and no list below it is
  // taken any more.
  own_key_over_->list_taken_over = std::max(own_key_over_->list_taken_over, generation);
  own_key_over_->shared = std::max(own_key_over_->shared, generation);
}

bool Runner::unlistedStepOfKeyInUseLocked(std::uint32_t generation) const {
  const KeySpan span = keySpanOf(feature_flags_);
  return in_use_generation_ && span.First(*in_use_generation_) == span.First(generation) &&
         state_->mk_seqno < generation;
}

bool Runner::notifyKeyRotation(const std::shared_ptr<Context>& ctx, std::uint32_t generation,
                               std::chrono::milliseconds delay, bool moving_back) {
  Log(ctx, nullptr, __func__, __LINE__, "gen: " + std::to_string(generation), LogLevel_Debug);
  bool key_reached = false;
  try {
    const auto delay_ms = gsl::narrow<std::uint64_t>(delay.count());
    if (moving_back) {
      media_crypto_->MoveBackTo(generation);
      released_generation_ = generation;
      in_use_generation_ = generation;
    } else {
      media_crypto_->Schedule(generation, delay_ms);
    }
    MeetingKey key = media_crypto_->GetMeetingKey(generation);
    const jexobox::util::BytesWiper key_wiper{&key.key};
    key_reached = true;
    listed_key_check_.Released(generation, moving_back,
                               is_leader_ ? std::optional(state_->mk_seqno) : std::nullopt);
    if (!released_generation_ || generation > *released_generation_) {
      released_generation_ = generation;
    }
    if (!in_use_generation_ || generation > *in_use_generation_) in_use_generation_ = generation;
    client::MeetingCryptoMessage message;
    auto* e2ee_mk = message.mutable_e2ee_mk();
    const jexobox::util::StringWiper message_key_wiper{e2ee_mk->mutable_key()};
    jexobox::util::AssignSecret(e2ee_mk->mutable_key(), key.key.data(), key.key.size());
    e2ee_mk->set_generation(generation);
    e2ee_mk->set_delay_ms(delay_ms);
    e2ee_mk->set_meeting_id(meeting_desc_.meeting_id);
    e2ee_mk->set_meeting_uuid(meeting_desc_.meeting_uuid);
    std::string bytes = protoSerializeToString(message);
    const jexobox::util::StringWiper bytes_wiper{&bytes};
    mk_sender_.SendMeetingKeyMessage(ctx, bytes);
    GetManager()->PushTask(
        ctx, std::make_unique<OnKeyRotationTask>(app_, meeting_desc_, me_.get_participant(),
                                                 generation, delay_ms));
    // A push that throws leaves the flag clear for the next notification.
    std::call_once(mk_ready_once_, [&] {
      Log(ctx, nullptr, __func__, __LINE__, "send meeting key ready callback", LogLevel_Debug);
      GetManager()->PushTask(
          ctx, std::make_unique<OnMeetingKeyReadyTask>(app_, meeting_desc_, me_.get_participant()));
    });
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("failed to notify Jexo app about key rotation: ") + e.what(),
        FailureLogLevel(std::current_exception()));
  }
  return key_reached;
}

void Runner::InitiateMCMCryptoSession(const std::shared_ptr<Context>& ctx,
                                      const std::uint64_t& id) {
  mk_sender_.SessionInitiated(ctx, id);
}

void Runner::EndMCMCryptoSession(const std::shared_ptr<Context>& ctx, const std::uint64_t& id) {
  mk_sender_.SessionDestructed(ctx, id);
}

}  // namespace jexobase::lpl
