#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/bulletin_board_item.h"
#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "core/labeling_logger.h"
#include "meeting/paced_budget.h"
#include "meeting/seed_box_sightings.h"
#include "runtime/contextified.h"

namespace jexobase {

class Context;
class GlobalContext;
class IJexoMeetingApp;
class IMeetingValueSetter;
class TimedDispatch;

// Ties a meeting seed to its recipient. Every participant keeps a random
// challenge in a meeting value of its own and renews it now and then; the
// leader copies the recipient's current challenge into each seed it boxes,
// and the recipient accepts a seed only when it carries one of the two
// challenges it saved last, so a replayed or misdirected seed is refused.
class MeetingKeyChallenger : public Contextified, public LabelingLogger {
 public:
  using Challenge = std::vector<std::uint8_t>;
  // An author's challenge by participant; empty when it has none.
  using Challenges = std::unordered_map<MeetingParticipant::MapKey, Challenge>;
  // How long after this device first saw a box each refusal of it asks for
  // a fresh challenge again (OnRefusedBox).
  static constexpr std::chrono::seconds kReboxWindow{30};

  // None of the pointers or references is owned; all outlive the challenger.
  MeetingKeyChallenger(GlobalContext* gctx, IJexoMeetingApp* app, MeetingDesc desc,
                       MeetingParticipant me, TimedDispatch& timed_dispatch,
                       IMeetingValueSetter& mv_setter);
  ~MeetingKeyChallenger() override;
  MeetingKeyChallenger(MeetingKeyChallenger const&) = delete;
  MeetingKeyChallenger& operator=(MeetingKeyChallenger const&) = delete;

  // Posts the first challenge and starts the renewal checks. When nothing has
  // been saved yet, a failed write reaches the caller and schedules nothing,
  // so a later call tries again; once a challenge exists, it does nothing.
  void PostInitial(std::shared_ptr<Context> const& ctx);
  // Returns when `challenge` is one of the two saved last; otherwise throws
  // InternalError 1/184. Only a refusal that OnRefusedBox hears is reported.
  void IsChallengeAccepted(std::shared_ptr<Context> const& ctx, Challenge const& challenge);
  // The current challenges of the items' authors, read in one request; for
  // two items of the same author the later wins. Worker threads only.
  Challenges GetMeetingChallenges(std::shared_ptr<Context> const& ctx,
                                  std::vector<BulletinBoardItem> const& items);
  Challenges GetMeetingChallenges(std::shared_ptr<Context> const& ctx,
                                  MeetingParticipant const& participant);
  bool HasPostedInitial() const;
  // This device trusts its challenges as it wrote them, not the store's
  // copy: a copy that is none of them (`stored`), or a box refused for want
  // of one, has it post a fresh challenge for the leader to box again with:
  // a few at once, then one per span of time, deferred rather than dropped.
  void OnStoredChallenge(std::shared_ptr<Context> const& ctx, Challenge const& stored);
  // Notes a box opened from the leader, of a seed of `generation`, as seen
  // now, however it came.
  void OnOpenedBox(std::vector<std::uint8_t> const& box, std::uint32_t generation);
  // A box that stands for what the leader boxes now was refused for want of
  // this device's challenge: posts a fresh challenge as above at the box's
  // first refusal, however late, and queues the telemetry event of the
  // failure then. Within kReboxWindow of this device's first sight of the
  // box each refusal asks again, as the fresh challenge asked for before may
  // never have reached the leader; past it, a box refused again costs
  // nothing, however often it is delivered or read from the board.
  void OnRefusedBox(std::shared_ptr<Context> const& ctx, std::vector<std::uint8_t> const& box);
  // A verified list names this device keyed under a key whose seeds are of
  // generations `first` to `last`, none of them held here. When no box of
  // the leader's of that key was ever opened here (a refused one asks
  // through OnRefusedBox), the board may have taken no write of it: posts a
  // fresh challenge as above, for the leader to box it again under. Each
  // key asks a few times, spaced for the leader's box to come between.
  void OnUnboxedListedKey(std::shared_ptr<Context> const& ctx, std::uint32_t first,
                          std::uint32_t last);

  // "lpl_mkc_", the meeting user id in hex, "_" and the unique id in decimal.
  static std::string mvkey(MeetingParticipant const& participant);

 private:
  // Whether a post waits for the store to acknowledge the write.
  enum class Ack { kAwait, kNone };
  void post(std::shared_ptr<Context> const& ctx, Ack ack);
  void repost(std::shared_ptr<Context> const& ctx, std::string const& why);
  void postWithReschedule(std::shared_ptr<Context> const& ctx);
  void scheduleInterval();

  IJexoMeetingApp* app_;
  MeetingDesc desc_;
  MeetingParticipant me_;
  TimedDispatch& timed_dispatch_;
  IMeetingValueSetter& mv_setter_;
  mutable std::mutex mutex_;
  // Newest first, at most two: posted, or at least attempted.
  std::deque<Challenge> challenges_;
  // Monotonic nanoseconds of the last post or attempt.
  std::int64_t last_post_at_ = 0;
  // Fresh challenges outside the renewals.
  PacedBudget repost_budget_;
  // A fresh challenge waits for the budget.
  bool repost_pending_ = false;
  SeedBoxSightings boxes_seen_;
  // The generations of the latest boxes opened, oldest first.
  std::deque<std::uint32_t> opened_generations_;
  // The key last asked for with no box of it opened, by its first
  // generation; how often and when it asked last (monotonic nanoseconds).
  std::uint32_t unboxed_key_ = 0;
  int unboxed_asks_ = 0;
  std::int64_t unboxed_asked_at_ = 0;
};

}  // namespace jexobase
