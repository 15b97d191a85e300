#pragma once

#include <cstdint>
#include <memory>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "core/labeling_logger.h"
#include "meeting/i_meeting_key_manager.h"
#include "runtime/contextified.h"

namespace jexobase {

class IMeetingValueSetter;
class RekeyController;
class SecretKeySeeds;

// The key manager of meetings that do not ratchet: a join either schedules a
// rekey pass or gets the latest seed, and every pass makes a fresh seed at
// the next consecutive generation, published in "mkg".
class LegacyMeetingKeyManager : public IMeetingKeyManager,
                                public Contextified,
                                public LabelingLogger {
 public:
  // None of the references is owned; all outlive the manager.
  LegacyMeetingKeyManager(GlobalContext* gctx, const MeetingDesc& desc,
                          const MeetingParticipant& me, RekeyController& rekey_ctl,
                          IMeetingValueSetter& mv_setter, SecretKeySeeds& seeds);
  ~LegacyMeetingKeyManager() override;
  LegacyMeetingKeyManager(const LegacyMeetingKeyManager&) = delete;
  LegacyMeetingKeyManager& operator=(const LegacyMeetingKeyManager&) = delete;

  // Null when the join scheduled a rekey pass, else a copy of the latest
  // seed (ClientException 3005 when there is none).
  std::shared_ptr<const SecretKeySeed> GetSKSForNewParticipant(const std::shared_ptr<Context>& ctx,
                                                               std::uint32_t named) override;
  void OnParticipantLeft(const std::shared_ptr<Context>& ctx) override;
  // Numbered on from the seeds held, one by one.
  std::shared_ptr<const SecretKeySeed> GetNextFullRekeySKS(const std::shared_ptr<Context>& ctx,
                                                           std::uint32_t named) override;
  // Nothing to end: the latest seed a join gets is already the one being
  // rolled out.
  void EndFullRekeyRollout(const std::shared_ptr<Context>& ctx, bool announced) override;

 private:
  const MeetingDesc desc_;
  const MeetingParticipant me_;
  RekeyController& rekey_ctl_;
  IMeetingValueSetter& mv_setter_;
  SecretKeySeeds& seeds_;
};

}  // namespace jexobase
