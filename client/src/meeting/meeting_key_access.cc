#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "meeting/meeting.h"

namespace jexobase {

MeetingKey Meeting::getMeetingKey(const std::shared_ptr<Context>& /*ctx*/,
                                  std::uint32_t /*generation*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

MeetingKey Meeting::GetMeetingKey(const std::shared_ptr<Context>& /*ctx*/,
                                  std::uint32_t /*generation*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

std::uint32_t Meeting::GetLatestMeetingKeyGeneration() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

MeetingKey Meeting::GetPairwiseMeetingKey(const std::shared_ptr<Context>& /*ctx*/,
                                          const MeetingParticipant& /*participant*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

ErrorOrResult<std::nullptr_t> Meeting::ExtractMeetingKeyFromMCMMessage(
    const std::shared_ptr<Context>& /*ctx*/, MeetingKey& /*key*/, std::uint32_t& /*generation*/,
    std::uint64_t& /*delay_ms*/, const std::string& /*message*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

ErrorOrResult<std::uint32_t> Meeting::EncryptForConfMgr(
    const std::shared_ptr<Context>& /*ctx*/, std::string& /*out*/, const std::string& /*payload*/,
    const std::string& /*sender_id*/, std::uint32_t /*session_selector*/,
    const std::optional<MeetingParticipant>& /*peer*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool Meeting::DecryptForConfMgr(const std::shared_ptr<Context>& /*ctx*/, std::string& /*out*/,
                                const std::string& /*package*/, const std::string& /*sender_id*/,
                                std::uint32_t /*session_selector*/,
                                const std::uint32_t& /*generation*/,
                                const std::optional<MeetingParticipant>& /*peer*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

std::pair<lpl::LeaderInfo, lpl::LeaderInfo> Meeting::getLeaderInfo(
    const std::shared_ptr<Context>& /*ctx*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

lpl::LeaderInfo Meeting::pastLeaderInfo(const std::shared_ptr<Context>& /*ctx*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase
