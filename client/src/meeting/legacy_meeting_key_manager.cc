#include "meeting/legacy_meeting_key_manager.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/log_level.h"
#include "meeting/key_numbering.h"
#include "meeting/latest_generation_value.h"
#include "meeting/rekey_controller.h"
#include "meeting/secret_key_seeds.h"
#include "runtime/global_context.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {

LegacyMeetingKeyManager::LegacyMeetingKeyManager(GlobalContext* gctx, IJexoMeetingApp* app,
                                                 const MeetingDesc& desc,
                                                 const MeetingParticipant& me,
                                                 RekeyController& rekey_ctl,
                                                 IMeetingValueSetter& mv_setter,
                                                 SecretKeySeeds& seeds, KeyNumbering& numbering)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "MeetingKeyManager"),
      desc_(desc),
      me_(me),
      rekey_ctl_(rekey_ctl),
      mv_setter_(mv_setter),
      seeds_(seeds),
      numbering_(numbering),
      latest_(gctx, app, desc, me, numbering) {}

LegacyMeetingKeyManager::~LegacyMeetingKeyManager() = default;

std::shared_ptr<const SecretKeySeed> LegacyMeetingKeyManager::GetSKSForNewParticipant(
    const std::shared_ptr<Context>& ctx, std::uint32_t named, const StillLeads& /*leads*/) {
  if (rekey_ctl_.ScheduleRekeyForJoin(ctx)) {
    return nullptr;
  }
  const std::uint32_t g = logged(ctx, named, numbering_.NewestGivable(named, newestHeldUpTo()));
  if (g == 0) return nullptr;
  return std::make_shared<const SecretKeySeed>(seeds_.Get(g));
}

void LegacyMeetingKeyManager::OnParticipantLeft(const std::shared_ptr<Context>& ctx) {
  rekey_ctl_.ScheduleRekeyForLeave(ctx);
}

std::shared_ptr<const SecretKeySeed> LegacyMeetingKeyManager::GetNextFullRekeySKS(
    const std::shared_ptr<Context>& ctx, std::uint32_t named, const StillLeads& leads) {
  const std::uint32_t after =
      std::max({newestNumberable(ctx, named), named, latest_.WithinReach(ctx, named)});
  // The key is made and counted in one go with the lead check: a lead that
  // ended keeps no seed of it.
  std::uint32_t g = 0;
  std::shared_ptr<const SecretKeySeed> seed;
  if (!leads([&] {
        g = seeds_.GenerateNext(ctx, after).generation;
        seed = std::make_shared<const SecretKeySeed>(seeds_.Get(g));
        seeds_.AwaitAnnouncementAndBox(*seed);
        numbering_.Made(g);
      })) {
    return nullptr;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    rolled_out_ = seed;
  }
  // A lead gone: the rollout begun above ends with its pass, unannounced.
  if (!WriteLatestGeneration(ctx, mv_setter_, desc_, me_, g, leads)) return nullptr;
  return seed;
}

void LegacyMeetingKeyManager::EndFullRekeyRollout(const std::shared_ptr<Context>& /*ctx*/,
                                                  bool announced) {
  std::shared_ptr<const SecretKeySeed> rolled_out;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    rolled_out = std::exchange(rolled_out_, nullptr);
  }
  // A key no list announced was boxed to nobody keyed: kept, it would pass
  // for a key a newcomer is boxed, a later pass or a successor makes of the
  // same generation. Where its lead ended first, the lead change withdrew
  // it already.
  if (rolled_out && !announced) seeds_.Withdraw(*rolled_out);
}

std::uint32_t LegacyMeetingKeyManager::newestNumberable(const std::shared_ptr<Context>& ctx,
                                                        std::uint32_t named) {
  return logged(ctx, named, numbering_.NewestNumberable(named, newestHeldUpTo()));
}

std::function<std::uint32_t(std::uint32_t)> LegacyMeetingKeyManager::newestHeldUpTo() {
  return [this](std::uint32_t furthest) { return seeds_.GetNewestUpTo(furthest); };
}

std::uint32_t LegacyMeetingKeyManager::logged(const std::shared_ptr<Context>& ctx,
                                              std::uint32_t named,
                                              const KeyNumbering::NumberableSeed& numberable) {
  if (numberable.generation == 0) {
    Log(ctx, nullptr, "GetSKSForNewParticipant", __LINE__,
        "no seed held from " + std::to_string(named) + " up to " +
            std::to_string(numberable.furthest),
        LogLevel_Info);
  }
  return numberable.generation;
}

}  // namespace jexobase
