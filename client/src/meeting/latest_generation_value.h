#pragma once

// The meeting value "mkg": the newest key generation that the leader made,
// as a serialised client::MeetingSeedMetadata (the host adapter adds and
// removes the version byte).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace jexobase {

class Context;
class IMeetingValueSetter;
class KeyNumbering;
class LabelingLogger;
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
// The generation a stored "mkg" names while `named` is the newest signed.
// Anybody can write it, so a value is refused, logged by `logger` under
// `func` as refused and taken for nothing, when its bytes are no
// generation, it names none, it names no key of `numbering`'s span or the
// last one (which no key can follow), or one past the keys numbered from
// the signed one (KeyNumbering::Reaches). Every read of "mkg" goes through
// here.
std::optional<std::uint32_t> TakeLatestGeneration(
    const std::shared_ptr<Context>& ctx, const LabelingLogger& logger, const std::string& func,
    const std::vector<std::uint8_t>& value, const KeyNumbering& numbering, std::uint32_t named);

}  // namespace jexobase
