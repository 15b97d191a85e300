#include "meeting/latest_generation_value.h"

#include <string>

#include "client/meeting.pb.h"
#include "core/labeling_logger.h"
#include "core/log_level.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/proto_serialize.h"
#include "core/protobuf_parse_exception.h"
#include "core/protocol_constants.h"
#include "core/set_meeting_value_exception.h"
#include "meeting/i_meeting_value_setter.h"
#include "meeting/key_numbering.h"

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

std::optional<std::uint32_t> TakeLatestGeneration(
    const std::shared_ptr<Context>& ctx, const LabelingLogger& logger, const std::string& func,
    const std::vector<std::uint8_t>& value, const KeyNumbering& numbering, std::uint32_t named) {
  const auto refuse = [&](const std::string& why) -> std::optional<std::uint32_t> {
    logger.Log(ctx, nullptr, func, __LINE__, "refused \"mkg\": " + why, LogLevel_Info);
    return std::nullopt;
  };
  std::uint32_t generation = 0;
  try {
    generation = DecodeLatestGeneration(value);
  } catch (const ProtobufParseException&) {
    return refuse(std::to_string(value.size()) + " bytes that are no generation");
  }
  if (generation == 0) return refuse("it names no generation");
  const KeySpan span = numbering.Span();
  if (span.First(generation) == 0 || span.IsLastKey(generation)) {
    return refuse(std::to_string(generation) + " is of no key another key can follow");
  }
  if (!numbering.Reaches(generation, named)) {
    return refuse(std::to_string(generation) + " is past the keys numbered from the signed " +
                  std::to_string(named));
  }
  return generation;
}

}  // namespace jexobase
