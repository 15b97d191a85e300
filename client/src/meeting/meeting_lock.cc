#include <memory>
#include <stdexcept>

#include "client/meeting.pb.h"
#include "meeting/meeting.h"

namespace jexobase {

void Meeting::SetMeetingLock(const std::shared_ptr<Context>& /*ctx*/, bool /*locked*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::SyncMeetingLockServerState(const std::shared_ptr<Context>& /*ctx*/, bool /*locked*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::sendMeetingRejection(const std::shared_ptr<Context>& /*ctx*/,
                                   const MeetingParticipant& /*participant*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::onBBMeetingLockRejection(const std::shared_ptr<Context>& /*ctx*/,
                                       const MeetingParticipant& /*sender*/,
                                       const client::MeetingLockRejection& /*rejection*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::onBBMeetingRejection(const std::shared_ptr<Context>& /*ctx*/,
                                   const MeetingParticipant& /*sender*/,
                                   const client::MeetingRejectionRequest& /*request*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase
