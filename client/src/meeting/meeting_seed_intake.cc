#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "client/meeting.pb.h"
#include "meeting/meeting.h"

namespace jexobase {

void Meeting::onBBMeetingSeed(const std::shared_ptr<Context>& /*ctx*/,
                              const std::vector<std::uint8_t>& /*bytes*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::onBBParticipantKeyPackMapping(const std::shared_ptr<Context>& /*ctx*/,
                                            const MeetingParticipant& /*sender*/,
                                            const client::ParticipantKeyPackMapping& /*mapping*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase
