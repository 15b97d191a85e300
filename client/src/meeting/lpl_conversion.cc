#include <stdexcept>

#include "meeting/lpl.h"

namespace jexobase::lpl {

PKP::Hash Runner::pkpHashForParticipant(const std::shared_ptr<Context>&,
                                        const ParticipantInfoUser&) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

std::optional<jexobox::signing::PublicKey> Runner::devicePublicKeyForParticipant(
    const std::shared_ptr<Context>&, const ParticipantInfoUser&) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Runner::toLPLMember(const std::shared_ptr<Context>&, const ParticipantInfoUser&,
                         client::LPLMember*) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Runner::toLPLPastMember(const std::shared_ptr<Context>&, const ParticipantInfoUser&,
                             client::LPLPastMember*) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Runner::toStateLocked(const std::shared_ptr<Context>&, const std::shared_ptr<State>&,
                           client::LPLState*, bool) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

ParticipantInfoUser Runner::fromLPLMember(const std::shared_ptr<Context>&,
                                          const client::LPLMember&) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

ParticipantInfoUser Runner::fromLPLPastMember(const std::shared_ptr<Context>&,
                                              const client::LPLPastMember&) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Runner::fromStateLocked(const std::shared_ptr<Context>&, State&, const client::LPLState&,
                             State::UIDByParticipant*) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Runner::CheckDeviceKey(const std::shared_ptr<Context>&, const UserID&, const std::string&,
                            const EdDSAPublicKeyHex&) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

PKP::Hash Runner::GetKeyedParticipantPKPHash(const std::shared_ptr<Context>&,
                                             const MeetingParticipant&) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase::lpl
