#include "meeting/mkc.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "api/bulletin_board_filter.h"
#include "core/clock.h"
#include "core/hex.h"
#include "core/insecure_rand.h"
#include "core/internal_error.h"
#include "core/protocol_constants.h"
#include "core/take_down.h"
#include "core/trace_logger.h"
#include "meeting/i_meeting_value_setter.h"
#include "runtime/get_from_board_task.h"
#include "runtime/i_jexo_app_adapter.h"
#include "runtime/manager.h"
#include "runtime/timed_dispatch.h"
#include "telemetry/telemetry.h"
#include "util/crypto_utils.h"

namespace jexobase {

namespace {

constexpr std::size_t kChallengeSize = 16;
constexpr std::size_t kChallengesKept = 2;
constexpr std::chrono::milliseconds kCheckInterval{30000};
constexpr auto kExtCodeChallengeRejected = static_cast<InternalErrorExtendedCode>(184);
// A store that keeps rewriting this device's challenge gets a few fresh ones
// at once, then one per span: its cost stays bounded, and once the rewrites
// stop the next fresh one comes within a span, in time for the leader to box
// again.
constexpr int kRepostsAtOnce = 3;
constexpr std::chrono::seconds kRepostRefill{10};
// Twice as many boxes as a reading of the board opens, so that the boxes it
// opens again are still known when it does.
constexpr std::size_t kBoxesRemembered = 128;
// A key listed with no box of it opened asks this often, each ask a span
// after the one before: a box the board refused again asks again, and a
// key that never comes costs no more.
constexpr int kAsksPerUnboxedKey = 3;

// Renewal waits 100 to 160 s, plus a share that grows with the square of the
// meeting's size so that large meetings do not flood the board with writes.
constexpr std::int64_t kRenewalBaseSeconds = 100;
constexpr unsigned kRenewalJitterSeconds = 60;

}  // namespace

MeetingKeyChallenger::MeetingKeyChallenger(GlobalContext* gctx, IJexoMeetingApp* app,
                                           MeetingDesc desc, MeetingParticipant me,
                                           TimedDispatch& timed_dispatch,
                                           IMeetingValueSetter& mv_setter)
    : Contextified(gctx),
      LabelingLogger(GetLog(), "MeetingKeyChallenger"),
      app_(app),
      desc_(std::move(desc)),
      me_(std::move(me)),
      timed_dispatch_(timed_dispatch),
      mv_setter_(mv_setter),
      repost_budget_(kRepostsAtOnce, kRepostRefill),
      boxes_seen_(kBoxesRemembered, std::chrono::nanoseconds(kReboxWindow).count()) {}

MeetingKeyChallenger::~MeetingKeyChallenger() = default;

std::string MeetingKeyChallenger::mvkey(MeetingParticipant const& participant) {
  return kMeetingValueMKChallenge + participant.meeting_user_id.printf() + "_" +
         std::to_string(participant.unique_id);
}

bool MeetingKeyChallenger::HasPostedInitial() const {
  std::lock_guard<std::mutex> const lock(mutex_);
  return !challenges_.empty();
}

void MeetingKeyChallenger::post(std::shared_ptr<Context> const& ctx, Ack ack) {
  TraceLogger const trace(ctx, "post", this, __func__, __LINE__);
  Challenge challenge = crypto_utils::MakeRandomBytes(kChallengeSize);

  std::string prefix = "posted: ";
  try {
    if (ack == Ack::kAwait) {
      mv_setter_.SetMeetingValue(ctx, desc_, me_, mvkey(me_), challenge);
    } else {
      mv_setter_.SetMeetingValueAsync(ctx, desc_, me_, mvkey(me_), challenge);
    }
  } catch (std::exception const& e) {
    // A write the meeting's leave refused is no failure of the challenge.
    LogLevel const level = FailureLogLevel(std::current_exception());
    Log(ctx, nullptr, __func__, __LINE__, std::string("failed to set challenge: ") + e.what(),
        level);
    if (!HasPostedInitial()) {
      Log(ctx, nullptr, __func__, __LINE__, "bubbling up error since no challenge has been posted",
          level);
      throw;
    }
    // The host may still have stored it, and a seed boxed for it must not be
    // refused; the older of the two saved challenges makes room.
    prefix = "failed (but saved): ";
  }

  std::lock_guard<std::mutex> const lock(mutex_);
  last_post_at_ = GetClock()->MonotonicTime();
  Log(ctx, nullptr, __func__, __LINE__, prefix + hexEncodeUnchecked(challenge), LogLevel_Debug);
  challenges_.push_front(std::move(challenge));
  if (challenges_.size() > kChallengesKept) challenges_.pop_back();
}

void MeetingKeyChallenger::PostInitial(std::shared_ptr<Context> const& ctx) {
  TraceLogger const trace(ctx, "PostInitial", this, __func__, __LINE__);
  if (HasPostedInitial()) {
    Log(ctx, nullptr, __func__, __LINE__, "already posted initial, bailing", LogLevel_Info);
    return;
  }
  post(ctx, Ack::kAwait);
  scheduleInterval();
}

void MeetingKeyChallenger::scheduleInterval() {
  timed_dispatch_.ScheduleTask(
      [this](std::shared_ptr<Context> const& ctx) { postWithReschedule(ctx); }, kCheckInterval);
}

void MeetingKeyChallenger::postWithReschedule(std::shared_ptr<Context> const& ctx) {
  std::int64_t last = 0;
  {
    std::lock_guard<std::mutex> const lock(mutex_);
    last = last_post_at_;
  }
  std::int64_t const elapsed = (GetClock()->MonotonicTime() - last) / 1000000000;

  // A failed read skips this check only: ending the chain here would leave
  // the challenge unrenewed for the rest of the meeting.
  try {
    BulletinBoardFilter filter;
    filter.category = &kBulletinBoardCategoryParticipantKeyPack;
    std::int64_t const n = static_cast<std::int64_t>(
        GetFromBoardTask::RunSync(*GetManager(), *GetClock(), ctx, app_, desc_, me_, filter)
            .size());

    std::int64_t const jitter = InsecureRand(kRenewalJitterSeconds);
    std::int64_t const part_delay = n * n / 3;
    std::int64_t const total = jitter + part_delay + kRenewalBaseSeconds;
    Log(ctx, nullptr, __func__, __LINE__,
        "elapsed: " + std::to_string(elapsed) + " total: " + std::to_string(total) +
            "s num_participants: " + std::to_string(n) + " jitter: " + std::to_string(jitter) +
            "s part_delay: " + std::to_string(part_delay) + "s",
        LogLevel_Debug);

    if (total < elapsed) {
      Log(ctx, nullptr, __func__, __LINE__, "posting, elapsed > total", LogLevel_Debug);
      try {
        post(ctx, Ack::kAwait);
      } catch (std::exception const& e) {
        Log(ctx, nullptr, __func__, __LINE__, std::string("failed to post: ") + e.what(),
            FailureLogLevel(std::current_exception()));
      }
    } else {
      Log(ctx, nullptr, __func__, __LINE__, "not posting", LogLevel_Debug);
    }
  } catch (std::exception const& e) {
    Log(ctx, nullptr, __func__, __LINE__, std::string("failed to read key packs: ") + e.what(),
        FailureLogLevel(std::current_exception()));
  }

  scheduleInterval();
}

void MeetingKeyChallenger::OnStoredChallenge(std::shared_ptr<Context> const& ctx,
                                             Challenge const& stored) {
  {
    std::lock_guard<std::mutex> const lock(mutex_);
    if (challenges_.empty() ||
        std::find(challenges_.begin(), challenges_.end(), stored) != challenges_.end()) {
      return;
    }
  }
  repost(ctx, "the store holds a challenge this device never posted");
}

void MeetingKeyChallenger::OnOpenedBox(std::vector<std::uint8_t> const& box,
                                       std::uint32_t generation) {
  std::lock_guard<std::mutex> const lock(mutex_);
  boxes_seen_.Saw(box, GetClock()->MonotonicTime());
  opened_generations_.push_back(generation);
  if (opened_generations_.size() > kBoxesRemembered) opened_generations_.pop_front();
}

void MeetingKeyChallenger::OnRefusedBox(std::shared_ptr<Context> const& ctx,
                                        std::vector<std::uint8_t> const& box) {
  SeedBoxSightings::Refusal refusal = SeedBoxSightings::Refusal::kNothing;
  {
    std::lock_guard<std::mutex> const lock(mutex_);
    refusal = boxes_seen_.Refused(box, GetClock()->MonotonicTime());
  }
  if (refusal == SeedBoxSightings::Refusal::kNothing) {
    Log(ctx, nullptr, __func__, __LINE__,
        "the box was refused before, too long after it came to ask again", LogLevel_Info);
    return;
  }
  if (refusal == SeedBoxSightings::Refusal::kFirstFailure) {
    GetTelemetry()->QueueMKChallengeFailure(ctx, me_.meeting_user_id, desc_.meeting_uuid);
  }
  repost(ctx, "a box came without a challenge of this device");
}

void MeetingKeyChallenger::OnUnboxedListedKey(std::shared_ptr<Context> const& ctx,
                                              std::uint32_t first, std::uint32_t last) {
  {
    std::lock_guard<std::mutex> const lock(mutex_);
    if (std::any_of(opened_generations_.begin(), opened_generations_.end(),
                    [&](std::uint32_t g) { return g >= first && g <= last; })) {
      return;
    }
    std::int64_t const now = GetClock()->MonotonicTime();
    if (unboxed_key_ != first) {
      unboxed_key_ = first;
      unboxed_asks_ = 0;
    } else if (unboxed_asks_ >= kAsksPerUnboxedKey ||
               now - unboxed_asked_at_ < std::chrono::nanoseconds(kRepostRefill).count()) {
      return;
    }
    ++unboxed_asks_;
    unboxed_asked_at_ = now;
  }
  repost(ctx, "the list names a key no box of the leader's brought");
}

void MeetingKeyChallenger::repost(std::shared_ptr<Context> const& ctx, std::string const& why) {
  std::chrono::nanoseconds wait{0};
  {
    std::lock_guard<std::mutex> const lock(mutex_);
    if (challenges_.empty() || repost_pending_) return;
    std::int64_t const now = GetClock()->MonotonicTime();
    if (!repost_budget_.TrySpend(now)) {
      // Posted once the budget refills, however often it is asked for
      // meanwhile.
      repost_pending_ = true;
      wait = repost_budget_.UntilNext(now);
    }
  }
  if (wait > std::chrono::nanoseconds(0)) {
    Log(ctx, nullptr, __func__, __LINE__, why + ": a fresh one waits for the repost budget",
        LogLevel_Info);
    timed_dispatch_.ScheduleTask(
        [this, why](std::shared_ptr<Context> const& later) {
          {
            std::lock_guard<std::mutex> const lock(mutex_);
            repost_pending_ = false;
          }
          repost(later, why);
        },
        std::chrono::ceil<std::chrono::milliseconds>(wait));
    return;
  }
  Log(ctx, nullptr, __func__, __LINE__, why + ": posting a fresh one", LogLevel_Info);
  try {
    // Saved here whether or not the store acknowledges it, as any later
    // post is: waiting for a host that never does would hold the meeting's
    // worker, and the boxes it brings behind it, for each fresh one.
    post(ctx, Ack::kNone);
  } catch (std::exception const& e) {
    Log(ctx, nullptr, __func__, __LINE__, std::string("failed to post: ") + e.what(),
        FailureLogLevel(std::current_exception()));
  }
}

void MeetingKeyChallenger::IsChallengeAccepted(std::shared_ptr<Context> const& ctx,
                                               Challenge const& challenge) {
  std::string const hex = hexEncodeUnchecked(challenge);
  TraceLogger const trace(ctx, hex, this, __func__, __LINE__);
  std::lock_guard<std::mutex> const lock(mutex_);

  if (std::find(challenges_.begin(), challenges_.end(), challenge) != challenges_.end()) {
    Log(ctx, nullptr, __func__, __LINE__, "challenge accepted: " + hex, LogLevel_Debug);
    return;
  }

  Log(ctx, nullptr, __func__, __LINE__, "failed to find challenge, dumping previous",
      LogLevel_Error);
  for (Challenge const& saved : challenges_) {
    Log(ctx, nullptr, __func__, __LINE__, "previous: " + hexEncodeUnchecked(saved), LogLevel_Info);
  }
  throw InternalError(1, "meeting key challenge rejected", kExtCodeChallengeRejected);
}

MeetingKeyChallenger::Challenges MeetingKeyChallenger::GetMeetingChallenges(
    std::shared_ptr<Context> const& ctx, std::vector<BulletinBoardItem> const& items) {
  TraceLogger const trace(ctx, "GetMeetingChallenges", this, __func__, __LINE__);
  try {
    std::vector<std::string> keys;
    keys.reserve(items.size());
    for (BulletinBoardItem const& item : items) keys.push_back(mvkey(item.author));
    std::vector<std::vector<std::uint8_t>> values =
        GetJa()->GetMeetingValues(ctx, app_, desc_, me_, keys, *GetClock());

    Challenges challenges;
    challenges.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      challenges.insert_or_assign(items[i].author.ToMapKey(), std::move(values.at(i)));
    }
    Log(ctx, nullptr, __func__, __LINE__,
        "found " + std::to_string(challenges.size()) + " challenges", LogLevel_Debug);
    return challenges;
  } catch (std::exception const& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("failed to get meeting challenges: ") + e.what(),
        FailureLogLevel(std::current_exception()));
    throw;
  }
}

MeetingKeyChallenger::Challenges MeetingKeyChallenger::GetMeetingChallenges(
    std::shared_ptr<Context> const& ctx, MeetingParticipant const& participant) {
  TraceLogger const trace(ctx, participant.printf_short(), this, __func__, __LINE__);
  try {
    Challenges challenges;
    challenges.emplace(
        participant.ToMapKey(),
        GetJa()->GetMeetingValue(ctx, app_, desc_, me_, mvkey(participant), *GetClock()));
    return challenges;
  } catch (std::exception const& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("failed to get meeting challenge for participant: ") + e.what(),
        FailureLogLevel(std::current_exception()));
    throw;
  }
}

}  // namespace jexobase
