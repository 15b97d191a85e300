#include "meeting/latest_generation_value.h"

#include "client/meeting.pb.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/proto_serialize.h"
#include "core/protocol_constants.h"
#include "meeting/i_meeting_value_setter.h"

namespace jexobase {

void WriteLatestGeneration(const std::shared_ptr<Context>& ctx, IMeetingValueSetter& setter,
                           const MeetingDesc& desc, const MeetingParticipant& me,
                           std::uint32_t generation) {
  client::MeetingSeedMetadata metadata;
  metadata.set_generation(generation);
  setter.SetMeetingValue(ctx, desc, me, kMeetingValueLatestGenerationKey,
                         protoBytesToBytes(protoSerializeToString(metadata)));
}

std::uint32_t DecodeLatestGeneration(const std::vector<std::uint8_t>& value) {
  auto const metadata = protoParseFromString<client::MeetingSeedMetadata>(bytesToProtoBytes(value));
  return metadata.generation();
}

}  // namespace jexobase
