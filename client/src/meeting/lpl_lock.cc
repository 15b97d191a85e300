#include <stdexcept>

#include "meeting/lpl.h"

namespace jexobase::lpl {

void Runner::SetMeetingLock(const std::shared_ptr<Context>&, bool) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Runner::HandleMeetingLockRequest(const std::shared_ptr<Context>&, const ParticipantInfoUser&,
                                      const client::MeetingLockRequest&) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool Runner::allowedToLockMeeting(const std::shared_ptr<Context>&, const MeetingParticipant&) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool Runner::allowedToLockMeeting(const std::shared_ptr<Context>&) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

client::MeetingLockRequest Runner::createMeetingLockRequest(const std::shared_ptr<Context>&, bool) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

std::optional<client::MeetingLockRequest> Runner::postMeetingLockRequest(
    const std::shared_ptr<Context>&, const LeaderInfo&, bool) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Runner::setPendingMeetingLockReqLocked(const std::shared_ptr<Context>&,
                                            const client::MeetingLockRequest&) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Runner::setMeetingLockState(const std::shared_ptr<Context>&, bool) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Runner::checkMeetingLockRequest(const std::shared_ptr<Context>&, const LeaderInfo&) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Runner::checkServerMeetingLock(const std::shared_ptr<Context>&) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Runner::sendMeetingLockRejection(const std::shared_ptr<Context>&, const ParticipantInfoUser&) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool Runner::shouldRetryMeetingLockRequest() const {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase::lpl
