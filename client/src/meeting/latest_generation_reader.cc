#include "meeting/latest_generation_reader.h"

#include <string>
#include <vector>

#include "core/log_level.h"
#include "core/protobuf_parse_exception.h"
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
  std::uint32_t announced = 0;
  try {
    announced = DecodeLatestGeneration(value);
  } catch (const ProtobufParseException&) {
    // Only bytes that are no generation count as none; anything else fails
    // the operation like a failed read.
    Log(ctx, nullptr, "WithinReach", __LINE__,
        "failed to parse MeetingValueStore (using 0 for msm_gen): value.size(): " +
            std::to_string(value.size()),
        LogLevel_Info);
    return 0;
  }
  if (announced == 0 || numbering_.Reaches(announced, named)) return announced;
  Log(ctx, nullptr, "WithinReach", __LINE__,
      "not numbering from \"mkg\" " + std::to_string(announced) +
          ": past the keys numbered from the signed " + std::to_string(named),
      LogLevel_Info);
  return 0;
}

}  // namespace jexobase
