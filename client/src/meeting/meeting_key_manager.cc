#include "meeting/meeting_key_manager.h"

#include <exception>
#include <string>

#include "core/clock.h"
#include "core/hex.h"
#include "core/log_level.h"
#include "core/trace_logger.h"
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

MeetingKeyManager::MeetingKeyManager(GlobalContext* gctx, const MeetingDesc& desc,
                                     const MeetingParticipant& me, RekeyController& rekey_ctl,
                                     IMeetingValueSetter& mv_setter, SecretKeySeedBag& seed_bag)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "MeetingKeyManager"),
      desc_(desc),
      me_(me),
      rekey_ctl_(rekey_ctl),
      mv_setter_(mv_setter),
      seed_bag_(seed_bag) {}

MeetingKeyManager::~MeetingKeyManager() = default;

std::shared_ptr<const SecretKeySeed> MeetingKeyManager::GetSKSForNewParticipant(
    const std::shared_ptr<Context>& ctx) {
  TraceLogger trace(ctx, "GetSKSForNewParticipant", this, "GetSKSForNewParticipant", __LINE__);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (GetClock()->UTCnow() < pending_full_until_) {
      Log(ctx, nullptr, "GetSKSForNewParticipant", __LINE__,
          "last full rekey is still pending; sending that instead of ratcheting. gen=" +
              hexEncodeIntWithPrefix(pending_full_gen_),
          LogLevel_Debug);
      return seed_bag_.GetAndRemember(ctx, pending_full_gen_);
    }
  }
  std::uint32_t const g = latestBagGeneration(ctx);
  if (g == 0) {
    // Before the first full rekey there is nothing to step from. That pass
    // is already due (the leader forces it when it takes over) and keys
    // the participant; forcing another would only start a second full key.
    Log(ctx, nullptr, "GetSKSForNewParticipant", __LINE__,
        "no full generation yet; the first full rekey keys the participant.", LogLevel_Debug);
    return nullptr;
  }
  if (!isRatchetable(g)) {
    Log(ctx, nullptr, "GetSKSForNewParticipant", __LINE__,
        "reached ratchet capacity; starting a full rekey.", LogLevel_Info);
    rekey_ctl_.ForceRekey(ctx);
    return nullptr;
  }
  std::uint32_t const next = getNextRatchetGeneration(g);
  // The seed first: a step nobody can derive is not published.
  std::shared_ptr<const SecretKeySeed> seed = seed_bag_.GetAndRemember(ctx, next);
  WriteLatestGeneration(ctx, mv_setter_, desc_, me_, next);
  Log(ctx, nullptr, "GetSKSForNewParticipant", __LINE__,
      "returning ratchet key: " + hexEncodeIntWithPrefix(next), LogLevel_Debug);
  return seed;
}

void MeetingKeyManager::OnParticipantLeft(const std::shared_ptr<Context>& ctx) {
  rekey_ctl_.ScheduleRekeyForLeave(ctx);
}

std::shared_ptr<const SecretKeySeed> MeetingKeyManager::GetNextFullRekeySKS(
    const std::shared_ptr<Context>& ctx) {
  std::uint32_t const g = getNextFullGeneration(latestBagGeneration(ctx));
  seed_bag_.Upsert(ctx, SecretKeySeed::KeyGen(g));
  WriteLatestGeneration(ctx, mv_setter_, desc_, me_, g);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::int64_t const now = GetClock()->UTCnow();
    pending_full_gen_ = g;
    pending_full_until_ = isFirstGeneration(g) ? now : now + kFullKeySwitchDelay;
  }
  Log(ctx, nullptr, "GetNextFullRekeySKS", __LINE__,
      "returning full rekey key: " + hexEncodeIntWithPrefix(g), LogLevel_Info);
  return seed_bag_.GetAndRemember(ctx, g);
}

std::uint32_t MeetingKeyManager::latestBagGeneration(const std::shared_ptr<Context>& ctx) {
  try {
    return seed_bag_.GetLatest()->Generation();
  } catch (const std::exception& e) {
    Log(ctx, nullptr, "GetSKSForNewParticipant", __LINE__,
        std::string("error getting latest generation: ") + e.what(), LogLevel_Error);
    return 0;
  }
}

}  // namespace jexobase
