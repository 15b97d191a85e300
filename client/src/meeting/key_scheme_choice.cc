#include "meeting/key_scheme_choice.h"

#include "client/meeting.pb.h"
#include "core/proto_parse.h"
#include "core/protobuf_parse_exception.h"
#include "meeting/feature_flags.h"
#include "meeting/ratchet.h"

namespace jexobase {

namespace {

// The "ratchet" flag of a stored "ff"; none when it does not parse (a hint
// anybody garbled is no hint) or names no such flag.
std::optional<bool> ratchetNamedIn(std::string const& stored) {
  if (stored.empty()) return std::nullopt;
  ::client::FeatureFlags message;
  try {
    protoParseInto(stored, message);
  } catch (const ProtobufParseException&) {
    return std::nullopt;
  }
  const auto found = message.flags().find("ratchet");
  if (found == message.flags().end()) return std::nullopt;
  return found->second;
}

// The scheme a key generation the leader signed shows; none for 0.
std::optional<bool> ratchetShownBy(std::uint32_t generation) {
  if (generation == 0) return std::nullopt;
  return generation >= first_generation;
}

}  // namespace

KeySchemeChoice::KeySchemeChoice(std::string const& stored, bool own_ratchet,
                                 std::uint32_t signed_generation)
    : hint_(ratchetNamedIn(stored)),
      own_ratchet_(own_ratchet),
      shown_(ratchetShownBy(signed_generation)) {}

std::optional<KeySchemeChoice::Settled> KeySchemeChoice::For(bool leader) const {
  if (shown_) return Settled{*shown_, leader && hint_ != shown_};
  if (leader) return Settled{own_ratchet_, hint_ != own_ratchet_};
  return std::nullopt;
}

std::optional<KeySchemeChoice::Settled> KeySchemeChoice::Settle(MeetingFeatureFlags& flags,
                                                                bool leader) const {
  const std::optional<Settled> settled = For(leader);
  if (settled) flags.ratchet.setMeetingVal(settled->ratchet);
  return settled;
}

}  // namespace jexobase
