#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/bulletin_board_filter.h"
#include "api/bulletin_board_item.h"
#include "client/meeting.pb.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "core/take_down.h"
#include "meeting/host_read_failed.h"
#include "meeting/i_meeting_key_manager.h"
#include "meeting/key_numbering.h"
#include "meeting/lpl.h"
#include "meeting/meeting.h"
#include "meeting/meeting_seed_box.h"
#include "meeting/mkc.h"
#include "meeting/pkps.h"
#include "meeting/ratchet.h"
#include "meeting/rekey_controller.h"
#include "meeting/secret_key_seeds.h"
#include "meeting/seed_change.h"
#include "raradiver/v1/events.pb.h"
#include "runtime/async_value.h"
#include "runtime/get_from_board_task.h"
#include "runtime/manager.h"
#include "telemetry/telemetry.h"
#include "util/sig_material_hashes.h"
#include "zududur/cpp/size_checks.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

namespace {

// A seed that does not take over at once waits for the others to have it.
constexpr std::chrono::milliseconds kDelayedSwitch{2000};

// A store that keeps rewriting a recipient's challenge gets a few boxes again
// at once, then one per span: bounded, and never none once it stops.
constexpr int kReboxesAtOnce = 3;
constexpr std::chrono::seconds kReboxRefill{10};
// The challenges a key was boxed under that are remembered, so that one
// written back costs no box again.
constexpr std::size_t kBoxedChallengesKept = 4;

// The seed of field 1, which must be exactly a key's length.
jexobox::encryption::symmetric::SecretKey seedBytes(const client::MeetingSeed& seed) {
  jexobox::encryption::symmetric::SecretKey key;
  jexobox::util::check_length_and_copy(key, seed.seed(), "from_string: SecretKey k");
  return key;
}

// Whether a value the leader must have before it boxes a seed is there,
// without waiting for it; logs why not.
template <typename T>
bool settled(const LabelingLogger& logger, const std::shared_ptr<Context>& ctx,
             const std::shared_ptr<AsyncValueReader<T>>& value, const std::string& not_yet,
             const std::string& failed) {
  static const std::string kFunc = "onBBParticipantKeyPackMapping";
  if (!value || !value->IsResolved()) {
    logger.Log(ctx, nullptr, kFunc, __LINE__, not_yet, LogLevel_Debug);
    return false;
  }
  try {
    value->WaitForResolveAndGet(ctx, std::nullopt);
    return true;
  } catch (const std::exception& e) {
    logger.Log(ctx, nullptr, kFunc, __LINE__, failed + e.what(),
               FailureLogLevel(std::current_exception()));
    return false;
  }
}

}  // namespace

void Meeting::onBBMeetingSeed(const std::shared_ptr<Context>& ctx,
                              const std::vector<std::uint8_t>& box, SeedBoxArrival arrival) {
  const MeetingParticipant leader = getLeaderOrBust();
  Log(ctx, nullptr, __func__, __LINE__, "leader: " + leader.printf(), LogLevel_Info);
  const PKP& pkp = pkps_->GetForMeetingParticipant(ctx, leader);
  const MeetingParticipant me = getMe();
  std::vector<std::uint8_t> plaintext;
  const jexobox::util::BytesWiper wipe_plaintext{&plaintext};
  try {
    plaintext = openMeetingSeed(ephemeral_key_, pkp.encryption_key,
                                meetingSeedMetaHash(desc_, leader, me), box);
  } catch (const std::exception& e) {
    // A take-down that landed meanwhile refuses the box as it refuses a
    // read of the leader's pack from the host: the box is not judged, and
    // the failure is the take-down's.
    GetManager()->CheckMeetingShutdown(desc_, me, __func__);
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("failed to decrypt meeting seed. This might be expected if the seed is not "
                    "from the leader as we know: ") +
            e.what(),
        LogLevel_Error);
    throw;
  }
  client::MeetingSeed message;
  const jexobox::util::StringWiper wipe_seed{message.mutable_seed()};
  protoParseInto(plaintext, message);
  const SecretKeySeed seed(seedBytes(message), message.generation());
  mk_challenger_->OnOpenedBox(box, seed.Generation());
  if (message.has_challenge()) {
    try {
      mk_challenger_->IsChallengeAccepted(ctx, protoBytesToBytes(message.challenge()));
      Log(ctx, nullptr, __func__, __LINE__, "meeting key challenge accepted", LogLevel_Debug);
    } catch (const TakeDown&) {
      // The meeting's leave gave the read up: the box was not refused.
      throw;
    } catch (const std::exception& e) {
      Log(ctx, nullptr, __func__, __LINE__,
          std::string("meeting key challenge failed: ") + e.what(), LogLevel_Error);
      if (arrival != SeedBoxArrival::kReadBack) mk_challenger_->OnRefusedBox(ctx, box);
      throw;
    }
  } else {
    Log(ctx, nullptr, __func__, __LINE__, "meeting key challenge not provided", LogLevel_Debug);
  }
  if (!checkThemLeader(leader)) {
    Log(ctx, nullptr, __func__, __LINE__, "leader is no longer the original leader, ignoring seed",
        LogLevel_Info);
    return;
  }
  // A box names its generation unsigned, and whoever holds the pairwise key
  // can seal one: a generation far ahead would be numbered on from once this
  // device leads, up to one no key can follow, and each one ahead is a seed
  // its sealer knows. A box refused here is read again once a signed list
  // names its key.
  // The leader's box shows the meeting's scheme by its generation: a device
  // that waited for such a value settles its flags on it before the box is
  // taken in that scheme.
  if (!ff_ready_->IsResolved()) exchangeFeatureFlagsOnce(ctx, isLeader(), seed.Generation());
  KeyNumbering& numbering = feature_flags_.ratchet ? key_numbering_ : legacy_numbering_;
  const std::uint32_t named = lpl_->SignedGeneration();
  if (!numbering.Takes(seed.Generation(), named, leader)) {
    Log(ctx, nullptr, __func__, __LINE__,
        "not taking generation " + std::to_string(seed.Generation()) +
            ": too far beyond the signed " + std::to_string(named) +
            ", too many keys ahead of it or too many of the leader's unredeemed",
        LogLevel_Info);
    return;
  }
  // The current leader's value of a generation is the one every member
  // ends on: a seed held of it may be one a box planted under a leader
  // since gone, whose host knows it. A box opens as often as anybody
  // delivers it again: one whose seed is held already changes nothing, or
  // its switch would never come.
  std::chrono::milliseconds delay{0};
  SeedChange change = SeedChange::kKept;
  if (feature_flags_.ratchet) {
    change = seed_bag_.Upsert(ctx, seed);
    if (!message.use_immediately()) delay = kDelayedSwitch;
  } else {
    const SecretKeySeeds::Stored stored =
        seeds_->Set(ctx, seed.Generation(), seed, message.use_immediately());
    change = stored.change;
    delay = stored.delay;
  }
  numbering.Boxed(seed.Generation(), named, leader, change);
  // A new leader's box of the key the lead before took over from counts for
  // the move back to it even when it carries a seed held here: the new
  // leader was boxed it by a leader before, as this device was.
  const bool moves_back = lpl_->OnLeadersSeed(ctx, seed.Generation(), change == SeedChange::kKept);
  if (change == SeedChange::kKept && !moves_back) {
    Log(ctx, nullptr, __func__, __LINE__, "seed already held, ignoring the box", LogLevel_Info);
    return;
  }
  NotifyKeyRotation(ctx, seed.Generation(), delay);
  if (change == SeedChange::kReplaced) lpl_->OnKeyReplaced(ctx, seed.Generation());
}

std::optional<MeetingParticipant> Meeting::listedInBothNumberings(std::uint32_t generation) {
  const std::optional<MeetingParticipant> ratchet = key_numbering_.Listed(generation);
  const std::optional<MeetingParticipant> legacy = legacy_numbering_.Listed(generation);
  return ratchet ? ratchet : legacy;
}

bool Meeting::OnListedGeneration(std::uint32_t generation, const MeetingParticipant& leader) {
  const std::optional<MeetingParticipant> sealer = listedInBothNumberings(generation);
  return sealer && !(*sealer == leader);
}

void Meeting::OnListedGenerationWithoutSeed(const std::shared_ptr<Context>& ctx,
                                            std::uint32_t generation) {
  // The list was refused for the key it names, yet the leader signed it:
  // that key's box is one of a key a list names.
  listedInBothNumberings(generation);
  if (seed_reread_queued_.exchange(true)) return;
  Log(ctx, nullptr, __func__, __LINE__,
      "reading the seed boxes again for generation " + std::to_string(generation), LogLevel_Info);
  worker_.PushTask(ctx, [this, generation](const std::shared_ptr<Context>& wctx) {
    seed_reread_queued_ = false;
    // A step of a key held here needs no box: the leader signed it.
    if (!isLeader() && followStepHeld(wctx, generation)) return;
    rereadSeedBoxes(wctx);
    askForUnboxedKey(wctx, generation);
  });
}

void Meeting::askForUnboxedKey(const std::shared_ptr<Context>& ctx, std::uint32_t generation) {
  if (isLeader()) return;
  // The leader lists this device keyed once it sealed the box, and nothing
  // answers the box's post: a board that took no write of it would leave
  // this device without the key until the next full one.
  const std::vector<ParticipantInfoUser> keyed = lpl_->GetKeyedParticipants();
  const MeetingParticipant me = getMe();
  if (std::none_of(keyed.begin(), keyed.end(),
                   [&](const ParticipantInfoUser& user) { return user.get_participant() == me; })) {
    return;
  }
  // In the ratchet scheme a key is a full generation and its steps.
  const std::uint32_t first =
      feature_flags_.ratchet ? getBaseFullGeneration(generation) : generation;
  const std::uint32_t last =
      feature_flags_.ratchet ? getLastRatchetGeneration(generation) : generation;
  const bool held = [&] {
    if (!feature_flags_.ratchet) return seeds_ && seeds_->GetNewestUpTo(generation) == generation;
    const auto newest = seed_bag_.GetNewestUpTo(last);
    return newest && newest->Generation() >= first;
  }();
  if (held) return;
  mk_challenger_->OnUnboxedListedKey(ctx, first, last);
}

void Meeting::rereadSeedBoxes(const std::shared_ptr<Context>& ctx) {
  // Only the leader's boxes can key this device; anybody may post boxes to
  // it, and those would crowd the leader's out of the ones opened below.
  const std::optional<MeetingParticipant> leader = getLeaderMaybe();
  if (!leader) return;
  std::vector<BulletinBoardItem> boxes;
  try {
    BulletinBoardFilter filter;
    filter.category = &kBulletinBoardCategoryMeetingSeed;
    filter.author = &*leader;
    boxes =
        GetFromBoardTask::RunSync(*GetManager(), *GetClock(), ctx, app_, desc_, getMe(), filter);
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__, std::string("seed boxes not read: ") + e.what(),
        LogLevel_Info);
    return;
  }
  // Each box costs an opening: only the newest count, as with staged ones.
  const std::size_t skip = boxes.size() > kMaxStagedSeeds ? boxes.size() - kMaxStagedSeeds : 0;
  for (std::size_t i = skip; i < boxes.size(); ++i) {
    const SeedBoxArrival arrival =
        i + 1 == boxes.size() ? SeedBoxArrival::kReadBackNewest : SeedBoxArrival::kReadBack;
    try {
      onBBMeetingSeed(ctx, boxes[i].payload, arrival);
    } catch (const TakeDown&) {
      // The meeting's leave ends the reading: no other box is opened.
      throw;
    } catch (const std::exception& e) {
      Log(ctx, nullptr, __func__, __LINE__, std::string("seed box not taken: ") + e.what(),
          LogLevel_Info);
    }
  }
}

void Meeting::onBBParticipantKeyPackMapping(const std::shared_ptr<Context>& ctx,
                                            const MeetingParticipant& sender,
                                            const client::ParticipantKeyPackMapping& mapping) {
  // The step keys under this lead only, as a full pass does.
  const std::optional<Lead> lead = heldLead();
  if (!lead || !checkMeLeader(sender)) return;
  const PKP* const mapped = mappedKeyPackOrRekeyAll(ctx, sender, mapping);
  if (mapped == nullptr) return;
  const PKP& pkp = *mapped;
  const ParticipantInfoUser user = pkp.ToParticipantInfoUser(sender.profile);
  if (refusedBefore(sender, user)) {
    Log(ctx, nullptr, __func__, __LINE__, "mapping refused before: " + sender.printf_short(),
        LogLevel_Debug);
    return;
  }
  // Anybody may carry a member's mapping again: only a pack the member is
  // not keyed under yet (a join, a rejoin) is worth a key step and a box.
  if (lpl_->KeyedUnderPack(user)) {
    Log(ctx, nullptr, __func__, __LINE__,
        "mapping of a member keyed under it already: " + sender.printf_short(), LogLevel_Debug);
    return;
  }
  if (!settled(*this, ctx, lpl_->GetBootstrapStatus(),
               "skipping boxMK since we haven't completed LPL bootstrap", "") ||
      !settled(*this, ctx, ownKeyPackPost(), "skipping boxMK since we haven't completed init",
               "skipping boxMK because posting self pkp failed: ") ||
      !settled(*this, ctx, ff_ready_, "skipping boxMK since we haven't completed init",
               "skipping boxMK because exchanging feature flags failed: ")) {
    return;
  }
  const auto reject = [&](const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("failed to get sks or box mk for participant, removing them: err: ") +
            e.what() + " author: " + sender.printf(),
        LogLevel_Error);
    rememberIfRefusedForGood(sender, user);
    rejectUnkeyable(ctx, sender, getMe(), raradiver::v1::UE_SKIPBOXMK_JOIN, pkp.uid,
                    pkp.meeting_user_id);
  };
  try {
    // Judged before the step: a mapping refused for good moves nobody's
    // key on. A newcomer a lock refuses still costs its step, which tells
    // nobody of the refusal.
    if (lpl_->RefusedForGood(user)) lpl_->CheckAdmission(ctx, user);
  } catch (const TakeDown&) {
    // The meeting's leave ends the intake: nobody is refused or rekeyed
    // for what it gave up.
    throw;
  } catch (const std::exception& e) {
    reject(e);
    return;
  }
  if (!leads(ctx, *lead, "no key is made for " + sender.printf_short())) return;
  std::shared_ptr<const SecretKeySeed> seed;
  MeetingKeyChallenger::Challenges challenges;
  try {
    seed =
        mk_manager_->GetSKSForNewParticipant(ctx, lpl_->SignedGeneration(), stepsUnderLead(*lead));
    if (seed) challenges = mk_challenger_->GetMeetingChallenges(ctx, sender);
  } catch (const TakeDown&) {
    throw;
  } catch (const std::exception& e) {
    rekeyAllLacking(ctx, sender, "seed or challenge", e);
    return;
  }
  const bool departure_awaits_key = lpl_->AwaitsKeyForDeparture();
  if (!seed || departure_awaits_key) {
    if (departure_awaits_key) {
      // The full key the departure waits for, brought forward, keys the
      // newcomer too. A key made before it, which the departed may hold,
      // keys nobody new.
      Log(ctx, nullptr, __func__, __LINE__,
          "a departure waits for a full key, which keys " + sender.printf_short(), LogLevel_Info);
      rekey_ctl_->ForceRekey(ctx);
      return;
    }
    if (leads(ctx, *lead, "no key is boxed for " + sender.printf_short())) {
      Log(ctx, nullptr, __func__, __LINE__, "skipping boxMK since we are doing a full rekey",
          LogLevel_Debug);
    }
    return;
  }
  try {
    Log(ctx, nullptr, __func__, __LINE__, "calling boxMK for " + sender.printf(), LogLevel_Debug);
    boxMKForParticipantLocked(ctx, *lead, sender, pkp, *seed, challenges, true);
  } catch (const TakeDown&) {
    throw;
  } catch (const std::exception& e) {
    reject(e);
    return;
  }
  // The step is announced as made, whether or not the host ever echoes
  // its "mkg" back here; the echo, when it comes, announces it again,
  // which changes nothing.
  const std::uint32_t generation = seed->Generation();
  if (feature_flags_.ratchet && generation != getBaseFullGeneration(generation)) {
    announceOwnKey(ctx, *lead, generation, std::chrono::milliseconds(0));
  }
}

const PKP* Meeting::mappedKeyPackOrRekeyAll(const std::shared_ptr<Context>& ctx,
                                            const MeetingParticipant& sender,
                                            const client::ParticipantKeyPackMapping& mapping) {
  try {
    return &pkps_->IncomingPKPMapping(ctx, sender, mapping);
  } catch (const HostReadFailed& e) {
    rekeyAllLacking(ctx, sender, "key pack", e);
    return nullptr;
  }
}

void Meeting::rekeyAllLacking(const std::shared_ptr<Context>& ctx, const MeetingParticipant& sender,
                              const std::string& lacking, const std::exception& e) {
  // The newcomer's key pack, seed and challenge are this device's to get,
  // from its own store and the host's: failing there is no refusal of the
  // newcomer. The full pass keys every mapping's author, reading each
  // again, and is retried while it fails.
  Log(ctx, nullptr, "onBBParticipantKeyPackMapping", __LINE__,
      "no " + lacking + " for " + sender.printf_short() + ", starting a full rekey: " + e.what(),
      LogLevel_Error);
  rekey_ctl_->ForceRekey(ctx);
}

PacedBudget Meeting::reboxBudget() { return PacedBudget(kReboxesAtOnce, kReboxRefill); }

bool Meeting::LatestBox::BoxedUnder(const MeetingKeyChallenger::Challenge& challenge) const {
  return std::find(boxed_under.begin(), boxed_under.end(), challenge) != boxed_under.end();
}

void Meeting::rememberBox(const Lead& lead, const MeetingParticipant& recipient,
                          const SecretKeySeed& seed,
                          const MeetingKeyChallenger::Challenge& challenge, bool use_at_once) {
  std::lock_guard<std::mutex> lock(latest_boxes_mu_);
  LatestBox& latest = latest_boxes_[MeetingKeyChallenger::mvkey(recipient)];
  const bool again = latest.seed && latest.seed->Generation() == seed.Generation() &&
                     latest.recipient == recipient;
  latest.lead = lead;
  latest.recipient = recipient;
  latest.use_at_once = use_at_once;
  if (!again) {
    latest.seed = std::make_shared<const SecretKeySeed>(seed);
    latest.boxed_under.clear();
    // A new key's box is boxed again on its own budget: what the writes
    // of the key before spent would otherwise hold back its boxes again by
    // however long ago that key was made.
    latest.reboxes = reboxBudget();
  }
  latest.boxed_under.push_back(challenge);
  if (latest.boxed_under.size() > kBoxedChallengesKept) latest.boxed_under.pop_front();
}

void Meeting::onChallengeChanged(const std::shared_ptr<Context>& ctx, const std::string& key,
                                 const std::vector<std::uint8_t>& value) {
  if (key == MeetingKeyChallenger::mvkey(getMe())) {
    mk_challenger_->OnStoredChallenge(ctx, value);
    return;
  }
  if (!isLeader()) return;
  {
    std::lock_guard<std::mutex> lock(latest_boxes_mu_);
    const auto found = latest_boxes_.find(key);
    if (found == latest_boxes_.end()) return;
    LatestBox& latest = found->second;
    // Nobody can tell the recipient's own challenge from one a seat wrote,
    // and its refusal of a box may come at any time after the box, held by
    // its host: each challenge the key was not yet boxed under is boxed
    // again, however late, and its cost is the budget's. A count of boxes
    // again would be spent by the seat's writes before the recipient's own.
    // A copy it was boxed under already costs no box, and so never stands
    // in for one waiting for the budget: written back, it would cancel the
    // box owed to the recipient's own.
    if (latest.BoxedUnder(value)) return;
    // A box again that waits for the budget takes the latest copy not
    // boxed under yet.
    latest.seen = value;
    if (latest.rebox_pending) return;
  }
  boxAgain(ctx, key);
}

void Meeting::boxAgain(const std::shared_ptr<Context>& ctx, const std::string& key) {
  LatestBox latest;
  std::chrono::nanoseconds wait{0};
  {
    std::lock_guard<std::mutex> lock(latest_boxes_mu_);
    const auto found = latest_boxes_.find(key);
    if (found == latest_boxes_.end() || found->second.BoxedUnder(found->second.seen)) return;
    const std::int64_t now = GetClock()->MonotonicTime();
    if (found->second.reboxes.TrySpend(now)) {
      latest = found->second;
    } else {
      found->second.rebox_pending = true;
      wait = found->second.reboxes.UntilNext(now);
    }
  }
  if (wait > std::chrono::nanoseconds(0)) {
    timed_dispatch_.ScheduleTask(
        [this, key](const std::shared_ptr<Context>& later) {
          {
            std::lock_guard<std::mutex> lock(latest_boxes_mu_);
            const auto found = latest_boxes_.find(key);
            if (found == latest_boxes_.end()) return;
            found->second.rebox_pending = false;
          }
          boxAgain(later, key);
        },
        std::chrono::ceil<std::chrono::milliseconds>(wait));
    return;
  }
  Log(ctx, nullptr, __func__, __LINE__,
      "boxing generation " + std::to_string(latest.seed->Generation()) + " again for " +
          latest.recipient.printf_short() + " under its new challenge",
      LogLevel_Info);
  try {
    const PKP& pkp = pkps_->GetForMeetingParticipant(ctx, latest.recipient);
    MeetingKeyChallenger::Challenges challenges;
    challenges.emplace(latest.recipient.ToMapKey(), latest.seen);
    // Boxed again only under the lead it was sealed under.
    boxMKForParticipantLocked(ctx, latest.lead, latest.recipient, pkp, *latest.seed, challenges,
                              latest.use_at_once);
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        "not boxed again: " + latest.recipient.printf_short() + ": " + e.what(), LogLevel_Info);
  }
}

}  // namespace jexobase
