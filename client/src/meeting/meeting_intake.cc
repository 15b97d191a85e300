#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "meeting/meeting.h"

namespace jexobase {

int Meeting::OnBulletinBoardPost(const std::shared_ptr<Context>& /*ctx*/,
                                 const MeetingParticipant& /*sender*/,
                                 const std::string& /*category*/,
                                 const std::vector<std::uint8_t>& /*payload*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::OnBulletinBoardItemsReady(const std::shared_ptr<Context>& /*ctx*/,
                                        const std::string& /*category*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::OnMeetingValueChanged(const std::shared_ptr<Context>& /*ctx*/,
                                    const std::string& /*key*/,
                                    const std::vector<std::uint8_t>& /*value*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::OnMeetingValueDeleted(const std::shared_ptr<Context>& /*ctx*/,
                                    const std::string& /*key*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool Meeting::probablyPKPMeetingValue(const std::string& /*key*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::handleBulletinBoardPost(const std::shared_ptr<Context>& /*ctx*/,
                                      const MeetingParticipant& /*sender*/,
                                      const std::string& /*category*/,
                                      const std::vector<std::uint8_t>& /*payload*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::handleMeetingSeedPost(const std::shared_ptr<Context>& /*ctx*/,
                                    const std::vector<std::uint8_t>& /*payload*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::handleMeetingValueChanged(const std::shared_ptr<Context>& /*ctx*/,
                                        const std::string& /*key*/,
                                        const std::vector<std::uint8_t>& /*value*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::stageSeed(const std::vector<std::uint8_t>& /*payload*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase
