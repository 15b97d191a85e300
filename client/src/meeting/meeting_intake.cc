/*
 * Takes in what the host reports about the meeting's bulletin board and its meeting values, and
 * routes each item to the part that handles it. The On... callbacks run on the caller's thread:
 * they log, drop the news when the meeting is not joined, and push the real work to worker_ with
 * copies of the arguments. The handle... methods then pick a branch by category or key. Failures
 * while handling a post are logged, reported to telemetry and swallowed, except TakeDown, which
 * passes through. A meeting seed that fails is also staged in staged_seeds_.
 */
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/meeting.pb.h"
#include "core/context.h"
#include "core/exception_to_error_desc.h"
#include "core/hex.h"
#include "core/log_level.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "core/secret_key_seed_not_found_exception.h"
#include "core/take_down.h"
#include "core/trace_logger.h"
#include "instrumenters/meeting_instrumenter.h"
#include "instrumenters/performance_instrumenter.h"
#include "meeting/i_meeting_value_setter.h"
#include "meeting/latest_generation_value.h"
#include "meeting/left_list_syncer.h"
#include "meeting/meeting.h"
#include "raradiver/v1/events.pb.h"
#include "telemetry/telemetry.h"

namespace jexobase {

namespace {

// The iterator constructor of the string keeps zero bytes, so binary protobuf data survives the
// copy.
template <typename T>
T parsePayload(const std::vector<std::uint8_t>& payload) {
  return protoParseFromString<T>(std::string(payload.begin(), payload.end()));
}

}  // namespace

// Returns 0 both when the post is queued and when it is dropped for not being joined, so the
// result says nothing about how the handling went.
int Meeting::OnBulletinBoardPost(const std::shared_ptr<Context>& ctx,
                                 const MeetingParticipant& sender, const std::string& category,
                                 const std::vector<std::uint8_t>& payload) {
  // Counts sender, category and payload together; the sum only feeds the instrumenter's log line.
  const std::uint64_t size = sender.size() + category.size() + payload.size();
  Log(ctx, nullptr, "OnBulletinBoardPost", __LINE__,
      GetPerfInstrumenter()->GetMeetingInstrumenter()->BulletinBoardPost(desc_, category, size,
                                                                         false),
      LogLevel_Debug);
  const TraceLogger trace(ctx,
                          "OnBulletinBoardPost category: " + category + " from: " + sender.printf(),
                          this, "OnBulletinBoardPost", __LINE__);
  // This is the only look at joined() on the path of a post; the task pushed below does not repeat
  // it.
  if (!joined()) {
    Log(ctx, nullptr, "OnBulletinBoardPost", __LINE__, "not joined, bailing", LogLevel_Debug);
    return 0;
  }
  // The arguments are captured by value because the task may run after this call has returned and
  // the caller's references are gone. The meeting itself is captured as a bare pointer, so it has
  // to outlive the tasks in its worker.
  worker_.PushTask(ctx, [this, sender, category, payload](const std::shared_ptr<Context>& wctx) {
    handleBulletinBoardPost(wctx, sender, category, payload);
  });
  return 0;
}

// Unlike a single post, this signal is passed on directly on the calling thread, not through
// worker_. Categories other than the two tested below have no effect beyond the trace.
void Meeting::OnBulletinBoardItemsReady(const std::shared_ptr<Context>& ctx,
                                        const std::string& category) {
  const TraceLogger trace(ctx, "OnBulletinBoardItemsReady category: " + category, this,
                          "OnBulletinBoardItemsReady", __LINE__);
  if (!joined()) {
    Log(ctx, nullptr, "OnBulletinBoardItemsReady", __LINE__, "not joined, bailing", LogLevel_Debug);
    return;
  }
  if (category == kBulletinBoardCategoryParticipantKeyPack) {
    left_list_syncer_->OnBulletinBoardPKPsReady();
  } else if (category == kBulletinBoardCategoryIdentitySharingToken) {
    lpl_->OnIdentitySharingTokensReady(ctx);
  }
}

void Meeting::OnMeetingValueChanged(const std::shared_ptr<Context>& ctx, const std::string& key,
                                    const std::vector<std::uint8_t>& value) {
  const TraceLogger trace(ctx, "OnMeetingValueChanged " + key, this, "OnMeetingValueChanged",
                          __LINE__);
  // Writes waiting for their echo are acknowledged even when not joined.
  mv_setter_->OnMeetingValueChanged(ctx, desc_, key, value);
  const std::shared_ptr<PerformanceInstrumenter> instrumenter = GetPerfInstrumenter();
  MeetingInstrumenter* const meeting_instrumenter = instrumenter->GetMeetingInstrumenter();
  Log(ctx, nullptr, "OnMeetingValueChanged", __LINE__,
      meeting_instrumenter->BulletinBoardPost(desc_, key, key.size() + value.size(), true),
      LogLevel_Debug);
  Log(ctx, nullptr, "OnMeetingValueChanged", __LINE__,
      meeting_instrumenter->MeetingValueAdded(desc_, key, value.size()), LogLevel_Debug);
  if (!joined()) return;
  // As with posts, key and value are copied into the task, which gets the worker's own context
  // instead of the caller's.
  worker_.PushTask(ctx, [this, key, value](const std::shared_ptr<Context>& wctx) {
    handleMeetingValueChanged(wctx, key, value);
  });
}

void Meeting::OnMeetingValueDeleted(const std::shared_ptr<Context>& ctx, const std::string& key) {
  const TraceLogger trace(ctx, "OnMeetingValueDeleted " + key, this, "OnMeetingValueDeleted",
                          __LINE__);
  Log(ctx, nullptr, "OnMeetingValueDeleted", __LINE__,
      GetPerfInstrumenter()->GetMeetingInstrumenter()->MeetingValueRemoved(desc_, key),
      LogLevel_Debug);
  // Only the removal of a link has a consequence here; for another key the log line above is all
  // that happens.
  if (!joined() || !key.starts_with(kMeetingValueLinkKeyPrefix)) return;
  worker_.PushTask(
      ctx, [this, key](const std::shared_ptr<Context>& wctx) { lpl_->OnLinkDeleted(wctx, key); });
}

// Announces a ratchet step whose seed this client holds or can get from its seed bag. Returns true
// only when the rotation was announced; it returns false with the ratchet off, for a generation
// that is its own base, and when no seed is found. Exceptions other than the missing seed go on to
// the caller.
bool Meeting::followStepHeld(const std::shared_ptr<Context>& ctx, std::uint32_t generation) {
  if (!feature_flags_.ratchet || generation == getBaseFullGeneration(generation)) return false;
  try {
    // The returned seed is not used: the call matters because it throws when there is none. It
    // must come before NotifyKeyRotation, so that no generation is announced whose key
    // getMeetingKey could not then read from the same bag.
    seed_bag_.GetAndRemember(ctx, generation);
  } catch (const SecretKeySeedNotFoundException&) {
    Log(ctx, nullptr, __func__, __LINE__,
        "ignoring step " + hexEncodeIntWithPrefix(generation) + ", no seed here for its key",
        LogLevel_Warning);
    return false;
  }
  NotifyKeyRotation(ctx, generation, std::chrono::milliseconds(0));
  return true;
}

// Decides by exclusion only, so heartbeat, challenge and feature-flag keys would pass too; the
// caller must test for those first. A key shorter than the link prefix is compared over the
// characters it has, which makes it unequal and so a possible key pack.
bool Meeting::probablyPKPMeetingValue(const std::string& key) {
  return key != kMeetingValueLatestGenerationKey &&
         key.compare(0, kMeetingValueLinkKeyPrefix.size(), kMeetingValueLinkKeyPrefix) != 0;
}

// Runs on the worker. A category without a branch is ignored without a log line. The outer catch
// keeps one participant's bad post from surfacing as a failure of the worker's task.
void Meeting::handleBulletinBoardPost(const std::shared_ptr<Context>& ctx,
                                      const MeetingParticipant& sender, const std::string& category,
                                      const std::vector<std::uint8_t>& payload) {
  try {
    if (category == kBulletinBoardCategoryMeetingSeed) {
      handleMeetingSeedPost(ctx, payload);
    } else if (category == kBulletinBoardCategoryParticipantKeyPack) {
      // Two separate looks at the leader: a change in between is seen by
      // the second.
      if (checkMeLeader(sender)) {
        // The payload is parsed only after checkMeLeader has agreed, so a malformed mapping raises
        // no error on a client that does not act on it.
        onBBParticipantKeyPackMapping(ctx, sender,
                                      parsePayload<client::ParticipantKeyPackMapping>(payload));
      }
      if (IsLeader(sender)) {
        Log(ctx, nullptr, "handleBulletinBoardPost", __LINE__,
            "queueing LPL OnLeaderChange from leader PKP", LogLevel_Debug);
        // getLeaderInfo turns ordinary failures into a default LeaderInfo, so that empty value can
        // be what is passed on here.
        lpl_->OnLeaderChange(ctx, getLeaderInfo(ctx));
      }
    } else if (category == kBulletinBoardCategoryMeetingLockRequest) {
      if (checkMeLeader(sender)) {
        const auto request = parsePayload<client::MeetingLockRequest>(payload);
        lpl_->HandleMeetingLockRequest(ctx, toParticipantInfoUser(ctx, sender), request);
      }
    } else if (category == kBulletinBoardCategoryMeetingLockRejection) {
      onBBMeetingLockRejection(ctx, sender, parsePayload<client::MeetingLockRejection>(payload));
    } else if (category == kBulletinBoardCategoryMeetingRejection) {
      onBBMeetingRejection(ctx, sender, parsePayload<client::MeetingRejectionRequest>(payload));
    } else if (category == kBulletinBoardCategoryIdentitySharingToken) {
      lpl_->OnIdentitySharingToken(ctx, sender);
    }
  } catch (const TakeDown&) {
    // The meeting's leave ends the work: the worker hears of no failure.
    throw;
  } catch (...) {
    // Held as an exception_ptr so that the log text and the telemetry report describe the same
    // error, even one not derived from std::exception.
    const std::exception_ptr error = std::current_exception();
    Log(ctx, nullptr, "handleBulletinBoardPost", __LINE__,
        "Ignoring " + sender.printf_short() + " for " + category +
            " because of failure to process their request: " + GetExceptionMessage(error),
        LogLevel_Error);
    GetTelemetry()->QueueUnexpectedError(ctx, getMe().meeting_user_id, UserID(),
                                         sender.meeting_user_id, desc_.meeting_uuid,
                                         raradiver::v1::UE_BBMSG_MISC, error);
  }
}

// Processes the seed first and then tells lpl_ who leads. Both calls share one try, so an
// exception from either of them stages the payload. Since errors end here, the sender is not
// blamed in the log of handleBulletinBoardPost.
void Meeting::handleMeetingSeedPost(const std::shared_ptr<Context>& ctx,
                                    const std::vector<std::uint8_t>& payload) {
  try {
    onBBMeetingSeed(ctx, payload, SeedBoxArrival::kDelivered);
    lpl_->OnLeaderChange(ctx, getLeaderInfo(ctx));
  } catch (const TakeDown&) {
    // A meeting being left stages nothing.
    throw;
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    Log(ctx, nullptr, "handleMeetingSeedPost", __LINE__,
        "Exception (" + GetExceptionMessage(error) +
            ") from processing meeting seed. Staging this meeting seed under the assumption that "
            "a SetLeader call hasn't arrived.",
        LogLevel_Error);
    // The leader may well be unknown at this point, as that is the very case staging assumes; the
    // report then carries a default MeetingUserID.
    const std::optional<MeetingParticipant> leader = getLeaderMaybe();
    GetTelemetry()->QueueUnexpectedError(ctx, getMe().meeting_user_id, UserID(),
                                         leader ? leader->meeting_user_id : MeetingUserID(),
                                         desc_.meeting_uuid, raradiver::v1::UE_REJECTMK, error);
    // The raw payload is kept, not a parsed form, so a retry can go through the whole processing
    // again.
    stageSeed(ctx, payload);
  }
}

void Meeting::stageSeed(const std::shared_ptr<Context>& ctx,
                        const std::vector<std::uint8_t>& payload) {
  // The new seed is added before trimming, so a full queue briefly holds one more than
  // kMaxStagedSeeds and then loses its front, the oldest entry.
  staged_seeds_.push_back(StagedMessage{payload});
  // Anyone can post failing seeds; only the newest are worth a retry.
  while (staged_seeds_.size() > kMaxStagedSeeds) {
    staged_seeds_.pop_front();
    Log(ctx, nullptr, "stageSeed", __LINE__,
        "dropping the oldest staged meeting seed, keeping " + std::to_string(kMaxStagedSeeds),
        LogLevel_Warning);
  }
}

// The first matching branch wins and returns. The exact keys and the challenge prefix have to stay
// ahead of the key-pack test, which is loose enough to accept them. Only the key-pack branch
// catches errors; those of the other branches reach the worker.
void Meeting::handleMeetingValueChanged(const std::shared_ptr<Context>& ctx, const std::string& key,
                                        const std::vector<std::uint8_t>& value) {
  if (key == kMeetingValueHeartbeatKey) {
    lpl_->OnLPLHeartbeatValue(ctx, value);
    return;
  }
  // With the ratchet off this key falls through to the later tests, where probablyPKPMeetingValue
  // turns it down.
  if (key == kMeetingValueLatestGenerationKey && feature_flags_.ratchet) {
    // Anybody can write "mkg": it only hints at a step of a key held here.
    // The leader makes the steps itself, so it moves only to one its key
    // manager made in the lead it holds: a later step derived here on a
    // stranger's word would move the whole meeting along the ratchet, and
    // the echo of a step of a lead that ended meanwhile would announce a
    // key the lead that follows never boxed.
    const std::optional<std::uint32_t> taken = TakeLatestGeneration(
        ctx, *this, "readLatestGeneration", value, key_numbering_, lpl_->SignedGeneration());
    if (!taken) return;
    const std::uint32_t generation = *taken;
    // A follower needs the seed in its bag, while a leader needs the step to be one made in its
    // current lead. In both cases a base generation announces nothing.
    if (!isLeader()) {
      followStepHeld(ctx, generation);
    } else if (generation != getBaseFullGeneration(generation) &&
               key_numbering_.MadeInLead(generation)) {
      NotifyKeyRotation(ctx, generation, std::chrono::milliseconds(0));
    }
    return;
  }
  if (key.starts_with(kMeetingValueMKChallenge)) {
    onChallengeChanged(ctx, key, value);
    return;
  }
  // The return stands outside the room-type test, so in other rooms the key is dropped here and
  // not mistaken for a key pack below.
  if (key == kMeetingValueFeatureFlags) {
    // Breakout and green rooms keep their own flags.
    if (desc_.type == MeetingType::MASTER) exchangeFeatureFlagsOnce(ctx, isLeader());
    return;
  }
  // Followers fetch the key packs they need themselves.
  if (probablyPKPMeetingValue(key) && isLeader()) {
    Log(ctx, nullptr, "handleMeetingValueChanged", __LINE__, "caching incoming PKP: " + key,
        LogLevel_Debug);
    try {
      // Parsing sits inside the try because the key test is only a guess: a value that is no key
      // pack is expected now and then, and costs one log line.
      pkps_->IncomingPKPData(ctx, parsePayload<client::ParticipantKeyPackP2>(value),
                             PKPVerifyMode::kFull);
    } catch (const std::exception& e) {
      Log(ctx, nullptr, "handleMeetingValueChanged", __LINE__,
          "ignoring: bad PKP or not a PKP. key=" + key + "; error: " + e.what(), LogLevel_Error);
    }
    return;
  }
  // Key packs seen by a follower end here, as do link keys.
  Log(ctx, nullptr, "handleMeetingValueChanged", __LINE__, "ignoring key: " + key, LogLevel_Debug);
}

}  // namespace jexobase
