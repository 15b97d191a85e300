#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "core/labeling_logger.h"
#include "meeting/i_meeting_key_manager.h"
#include "meeting/key_numbering.h"
#include "meeting/latest_generation_reader.h"
#include "runtime/contextified.h"

namespace jexobase {

class IJexoMeetingApp;
class IMeetingValueSetter;
class RekeyController;
class SecretKeySeeds;

// The key manager of meetings that do not ratchet: a join either schedules a
// rekey pass or gets the newest seed, and every pass makes a fresh seed at
// the next consecutive generation, published in "mkg". Generations are
// numbered from the lists the leaders signed, the seeds held here as far
// as `numbering` counts them, and the "mkg" an earlier leader published,
// within reach of the signed list.
class LegacyMeetingKeyManager : public IMeetingKeyManager,
                                public Contextified,
                                public LabelingLogger {
 public:
  // None of the references is owned; all outlive the manager.
  LegacyMeetingKeyManager(GlobalContext* gctx, IJexoMeetingApp* app, const MeetingDesc& desc,
                          const MeetingParticipant& me, RekeyController& rekey_ctl,
                          IMeetingValueSetter& mv_setter, SecretKeySeeds& seeds,
                          KeyNumbering& numbering);
  ~LegacyMeetingKeyManager() override;
  LegacyMeetingKeyManager(const LegacyMeetingKeyManager&) = delete;
  LegacyMeetingKeyManager& operator=(const LegacyMeetingKeyManager&) = delete;

  // Null when the join scheduled a rekey pass or no seed held may be
  // numbered from (the pass that taking the lead forces keys the
  // participant), else a copy of the newest one that may.
  std::shared_ptr<const SecretKeySeed> GetSKSForNewParticipant(const std::shared_ptr<Context>& ctx,
                                                               std::uint32_t named,
                                                               const StillLeads& leads) override;
  void OnParticipantLeft(const std::shared_ptr<Context>& ctx) override;
  // The first generation not held here after the newest seed numbered
  // from, `named` and the "mkg" stored, when that is within reach; the
  // store keeps its seed across a lead change only once announced and
  // boxed.
  std::shared_ptr<const SecretKeySeed> GetNextFullRekeySKS(const std::shared_ptr<Context>& ctx,
                                                           std::uint32_t named,
                                                           const StillLeads& leads) override;
  // Nothing to end: the newest seed a join gets is already the one being
  // rolled out.
  void EndFullRekeyRollout(const std::shared_ptr<Context>& ctx, bool announced) override;

 private:
  // The newest seed held that a key may be numbered from while `named` is
  // the newest signed; 0 when none of `named` or later is.
  std::uint32_t newestNumberable(const std::shared_ptr<Context>& ctx, std::uint32_t named);
  std::function<std::uint32_t(std::uint32_t)> newestHeldUpTo();
  // `numberable`'s generation, logged when there is none.
  std::uint32_t logged(const std::shared_ptr<Context>& ctx, std::uint32_t named,
                       const KeyNumbering::NumberableSeed& numberable);

  const MeetingDesc desc_;
  const MeetingParticipant me_;
  RekeyController& rekey_ctl_;
  IMeetingValueSetter& mv_setter_;
  SecretKeySeeds& seeds_;
  KeyNumbering& numbering_;
  LatestGenerationReader latest_;
  std::mutex mutex_;
  // The seed of the full key this device's pass made, until the pass ends.
  std::shared_ptr<const SecretKeySeed> rolled_out_;
};

}  // namespace jexobase
