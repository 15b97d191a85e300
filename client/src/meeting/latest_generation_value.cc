#include "meeting/latest_generation_value.h"

#include "client/meeting.pb.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/proto_serialize.h"
#include "core/protocol_constants.h"
#include "core/set_meeting_value_exception.h"
#include "meeting/i_meeting_value_setter.h"

namespace jexobase {

bool WriteLatestGeneration(const std::shared_ptr<Context>& ctx, IMeetingValueSetter& setter,
                           const MeetingDesc& desc, const MeetingParticipant& me,
                           std::uint32_t generation,
                           const std::function<bool(const std::function<void()>&)>& leads) {
  // The lead may have moved while the key was made: an "mkg" of a lead gone
  // would step the meeting past the keys of the leader that follows.
  if (!leads([] {})) return false;
  client::MeetingSeedMetadata metadata;
  metadata.set_generation(generation);
  try {
    setter.SetMeetingValue(ctx, desc, me, kMeetingValueLatestGenerationKey,
                           protoBytesToBytes(protoSerializeToString(metadata)));
  } catch (const SetMeetingValueException&) {
    // "mkg" only hints at the key, unsigned: a host that never confirms it
    // holds no key back. The list the key is announced on is what counts.
  }
  return true;
}

std::uint32_t DecodeLatestGeneration(const std::vector<std::uint8_t>& value) {
  auto const metadata = protoParseFromString<client::MeetingSeedMetadata>(bytesToProtoBytes(value));
  return metadata.generation();
}

}  // namespace jexobase
