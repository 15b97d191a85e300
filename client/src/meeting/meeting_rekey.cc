#include <memory>
#include <stdexcept>

#include "meeting/meeting.h"

namespace jexobase {

void Meeting::Rekey(const std::shared_ptr<Context>& /*ctx*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::boxMKForParticipantLocked(const std::shared_ptr<Context>& /*ctx*/,
                                        const MeetingParticipant& /*recipient*/,
                                        const ParticipantKeyPacks::PKP& /*pkp*/,
                                        const SecretKeySeed& /*seed*/,
                                        const MeetingKeyChallenger::Challenges& /*challenges*/,
                                        bool /*use_at_once*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase
