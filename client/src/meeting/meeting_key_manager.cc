#include "meeting/meeting_key_manager.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "core/clock.h"
#include "core/hex.h"
#include "core/log_level.h"
#include "core/trace_logger.h"
#include "meeting/key_numbering.h"
#include "meeting/latest_generation_value.h"
#include "meeting/ratchet.h"
#include "meeting/rekey_controller.h"
#include "runtime/global_context.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {

namespace {

// How long a new full key stays pending: the switch delay that a rekey pass
// gives every full key but the first.
constexpr std::int64_t kFullKeySwitchDelay = 2000000000LL;

}  // namespace

MeetingKeyManager::MeetingKeyManager(GlobalContext* gctx, IJexoMeetingApp* app,
                                     const MeetingDesc& desc, const MeetingParticipant& me,
                                     RekeyController& rekey_ctl, IMeetingValueSetter& mv_setter,
                                     SecretKeySeedBag& seed_bag, KeyNumbering& numbering)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "MeetingKeyManager"),
      desc_(desc),
      me_(me),
      rekey_ctl_(rekey_ctl),
      mv_setter_(mv_setter),
      seed_bag_(seed_bag),
      numbering_(numbering),
      latest_(gctx, app, desc, me, numbering) {}

MeetingKeyManager::~MeetingKeyManager() = default;

std::shared_ptr<const SecretKeySeed> MeetingKeyManager::GetSKSForNewParticipant(
    const std::shared_ptr<Context>& ctx, std::uint32_t named, const StillLeads& leads) {
  TraceLogger trace(ctx, "GetSKSForNewParticipant", this, "GetSKSForNewParticipant", __LINE__);
  // Read without the lock, a host call; a pending full key needs none. A
  // key made meanwhile is one of this device's, numbered past it already.
  const std::uint32_t announced = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (fullKeyPendingLocked()) return 0u;
    }
    return latest_.WithinReach(ctx, named);
  }();
  bool pending = false;
  bool announced_later_key = false;
  bool lead_ended = false;
  std::uint32_t g = 0;
  std::uint32_t next = 0;
  std::shared_ptr<const SecretKeySeed> seed;
  {
    // The choice and the seed it names are made in one go: a full key
    // stored meanwhile would otherwise be stepped past before its pass
    // announces it, leaving the newcomer on a key nobody uses.
    std::lock_guard<std::mutex> lock(mutex_);
    pending = fullKeyPendingLocked();
    if (pending) {
      next = pending_full_gen_;
      seed = seed_bag_.GetAndRemember(ctx, next);
    } else {
      g = newestGivable(ctx, named);
      // The steps an earlier leader handed out are keys the ones keyed
      // before hold: a newcomer gets a later one. A full key it made that
      // this device never got cannot be stepped here at all; with no seed
      // to number from, "mkg" steps nothing either.
      if (g != 0) {
        announced_later_key = getBaseFullGeneration(announced) > getBaseFullGeneration(g);
        if (!announced_later_key) g = std::max(g, announced);
      }
      if (g != 0 && !announced_later_key && isRatchetable(g)) {
        next = getNextRatchetGeneration(g);
        // The step is derived, remembered and counted in one go with the
        // lead check: a lead that ended keeps nothing of it.
        lead_ended = !leads([&] {
          seed = seed_bag_.GetAndRemember(ctx, next);
          numbering_.Made(next);
        });
      }
    }
  }
  if (lead_ended) return nullptr;
  if (pending) {
    Log(ctx, nullptr, "GetSKSForNewParticipant", __LINE__,
        "last full rekey is still pending; sending that instead of ratcheting. gen=" +
            hexEncodeIntWithPrefix(next),
        LogLevel_Debug);
    return seed;
  }
  if (g == 0) {
    // Before the first full rekey, or the first of a leader that holds no
    // seed of the signed one, there is nothing to step from. That pass is
    // already due (the leader forces it when it takes over) and keys the
    // participant; forcing another would only start a second full key.
    Log(ctx, nullptr, "GetSKSForNewParticipant", __LINE__,
        "no full generation yet; the first full rekey keys the participant.", LogLevel_Debug);
    return nullptr;
  }
  if (announced_later_key) {
    Log(ctx, nullptr, "GetSKSForNewParticipant", __LINE__,
        "\"mkg\" " + hexEncodeIntWithPrefix(announced) +
            " names a full key after the newest held, " + hexEncodeIntWithPrefix(g) +
            "; starting a full rekey.",
        LogLevel_Info);
    rekey_ctl_.ForceRekey(ctx);
    return nullptr;
  }
  if (!seed) {
    Log(ctx, nullptr, "GetSKSForNewParticipant", __LINE__,
        "reached ratchet capacity; starting a full rekey.", LogLevel_Info);
    rekey_ctl_.ForceRekey(ctx);
    return nullptr;
  }
  if (!WriteLatestGeneration(ctx, mv_setter_, desc_, me_, next, leads)) return nullptr;
  Log(ctx, nullptr, "GetSKSForNewParticipant", __LINE__,
      "returning ratchet key: " + hexEncodeIntWithPrefix(next), LogLevel_Debug);
  return seed;
}

void MeetingKeyManager::OnParticipantLeft(const std::shared_ptr<Context>& ctx) {
  rekey_ctl_.ScheduleRekeyForLeave(ctx);
}

std::shared_ptr<const SecretKeySeed> MeetingKeyManager::GetNextFullRekeySKS(
    const std::shared_ptr<Context>& ctx, std::uint32_t named, const StillLeads& leads) {
  const std::uint32_t announced = latest_.WithinReach(ctx, named);
  std::uint32_t g = 0;
  std::shared_ptr<const SecretKeySeed> seed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The last full key made here numbers on even once withdrawn: a
    // generation made twice, with two seeds, would leave whoever holds the
    // first on it.
    g = getNextFullGeneration(
        std::max({newestNumberable(ctx, named), named, announced, pending_full_gen_}));
    // A key counted in a lead that ended would be taken, in the lead that
    // follows, for one that lead made; its seed, kept, would be replaced by
    // the next leader's key of that generation, counted against that leader.
    const bool made = leads([&] {
      seed_bag_.Upsert(ctx, SecretKeySeed::KeyGen(g));
      seed = seed_bag_.GetAndRemember(ctx, g);
      seed_bag_.AwaitAnnouncementAndBox(*seed);
      numbering_.Made(g);
    });
    if (!made) return nullptr;
    pending_full_gen_ = g;
    rolling_out_ = true;
    rolled_out_ = seed;
  }
  // A lead gone: the rollout begun above ends with its pass, unannounced.
  if (!WriteLatestGeneration(ctx, mv_setter_, desc_, me_, g, leads)) return nullptr;
  Log(ctx, nullptr, "GetNextFullRekeySKS", __LINE__,
      "returning full rekey key: " + hexEncodeIntWithPrefix(g), LogLevel_Info);
  return seed;
}

void MeetingKeyManager::EndFullRekeyRollout(const std::shared_ptr<Context>& ctx, bool announced) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!rolling_out_) return;
  rolling_out_ = false;
  // A key no list announced was boxed to nobody keyed: kept, it would pass
  // for a key a later pass, or a successor, makes of the same generation.
  // Where its lead ended first, the lead change withdrew it already.
  if (!announced) seed_bag_.Withdraw(ctx, *rolled_out_);
  rolled_out_.reset();
  pending_full_until_ = announced && !isFirstGeneration(pending_full_gen_)
                            ? GetClock()->MonotonicTime() + kFullKeySwitchDelay
                            : std::numeric_limits<std::int64_t>::min();
}

bool MeetingKeyManager::fullKeyPendingLocked() const {
  return rolling_out_ || GetClock()->MonotonicTime() < pending_full_until_;
}

std::uint32_t MeetingKeyManager::newestNumberable(const std::shared_ptr<Context>& ctx,
                                                  std::uint32_t named) {
  return logged(ctx, named, numbering_.NewestNumberable(named, newestHeldUpTo()));
}

std::uint32_t MeetingKeyManager::newestGivable(const std::shared_ptr<Context>& ctx,
                                               std::uint32_t named) {
  return logged(ctx, named, numbering_.NewestGivable(named, newestHeldUpTo()));
}

std::function<std::uint32_t(std::uint32_t)> MeetingKeyManager::newestHeldUpTo() {
  return [this](std::uint32_t furthest) {
    const auto seed = seed_bag_.GetNewestUpTo(furthest);
    return seed ? seed->Generation() : 0;
  };
}

std::uint32_t MeetingKeyManager::logged(const std::shared_ptr<Context>& ctx, std::uint32_t named,
                                        const KeyNumbering::NumberableSeed& numberable) {
  // A step of a full key older than the signed one is a key the ones who
  // left since may hold: a leader whose box of the signed key was lost keys
  // nobody with steps until its own full key.
  if (numberable.generation == 0) {
    Log(ctx, nullptr, "GetSKSForNewParticipant", __LINE__,
        "no seed held from " + hexEncodeIntWithPrefix(getBaseFullGeneration(named)) + " up to " +
            hexEncodeIntWithPrefix(numberable.furthest),
        LogLevel_Info);
  }
  return numberable.generation;
}

}  // namespace jexobase
