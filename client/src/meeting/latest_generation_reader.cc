#include "meeting/latest_generation_reader.h"

#include <vector>

#include "core/protocol_constants.h"
#include "meeting/key_numbering.h"
#include "meeting/latest_generation_value.h"
#include "runtime/global_context.h"
#include "runtime/i_jexo_app_adapter.h"

namespace jexobase {

LatestGenerationReader::LatestGenerationReader(GlobalContext* gctx, IJexoMeetingApp* app,
                                               const MeetingDesc& desc,
                                               const MeetingParticipant& me,
                                               const KeyNumbering& numbering)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "MeetingKeyManager"),
      app_(app),
      desc_(desc),
      me_(me),
      numbering_(numbering) {}

std::uint32_t LatestGenerationReader::WithinReach(const std::shared_ptr<Context>& ctx,
                                                  std::uint32_t named) {
  const std::vector<std::uint8_t> value = GetJa()->GetMeetingValue(
      ctx, app_, desc_, me_, kMeetingValueLatestGenerationKey, *GetClock());
  // Judged once the host answered: the lead may have moved meanwhile.
  if (numbering_.MadeInLead()) return 0;
  // A value nobody stored reads as empty: no leader wrote one yet.
  if (value.empty()) return 0;
  return TakeLatestGeneration(ctx, *this, "WithinReach", value, numbering_, named).value_or(0);
}

}  // namespace jexobase
