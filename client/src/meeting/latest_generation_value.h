#pragma once

// The meeting value "mkg": the newest key generation that the leader made,
// as a serialised client::MeetingSeedMetadata (the host adapter adds and
// removes the version byte).

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace jexobase {

class Context;
class IMeetingValueSetter;
struct MeetingDesc;
class MeetingParticipant;

// The confirmed write of "mkg" of a key this device made as leader, while
// `leads` says it still holds the lead the key was made under: returns once
// the host has echoed it, or once the echo's wait has passed; false,
// writing nothing, when the lead has ended.
// Every leader's write of "mkg" goes through here, after its last host read.
bool WriteLatestGeneration(const std::shared_ptr<Context>& ctx, IMeetingValueSetter& setter,
                           const MeetingDesc& desc, const MeetingParticipant& me,
                           std::uint32_t generation,
                           const std::function<bool(const std::function<void()>&)>& leads);
// An empty value is generation 0; bytes that do not parse throw
// ProtobufParseException.
std::uint32_t DecodeLatestGeneration(const std::vector<std::uint8_t>& value);

}  // namespace jexobase
