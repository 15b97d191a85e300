#include "meeting/meeting_crypto_e2ee.h"

#include <stdexcept>
#include <utility>

#include "meeting/meeting.h"

namespace jexobase::aesgcm {

E2EEMeetingCrypto::E2EEMeetingCrypto(const LogCallback& log, Meeting* meeting)
    : StandaloneE2EEMeetingCrypto(log), meeting_(meeting) {
  init();
}

E2EEMeetingCrypto::E2EEMeetingCrypto(const LogCallback& log, Meeting* meeting,
                                     std::unique_ptr<EncryptKeyScheduler>&& scheduler)
    : StandaloneE2EEMeetingCrypto(log, std::move(scheduler)), meeting_(meeting) {
  init();
}

void E2EEMeetingCrypto::init() {
  if (meeting_ == nullptr) return;
  const MeetingDesc desc = meeting_->GetMeetingDesc();
  setMeetingIds(desc.meeting_id, desc.meeting_uuid);
}

void E2EEMeetingCrypto::Schedule(std::uint32_t /*generation*/, std::uint64_t /*delay_ms*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

MeetingKey E2EEMeetingCrypto::GetMeetingKey(std::uint32_t /*generation*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

ErrorOrResult<std::uint32_t, ErrorDesc> E2EEMeetingCrypto::EncryptForConfMgr(
    std::string& /*out*/, const std::string& /*payload*/, const std::string& /*sender_id*/,
    std::uint32_t /*session_selector*/, const std::optional<MeetingParticipant>& /*peer*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool E2EEMeetingCrypto::DecryptForConfMgr(std::string& /*out*/, const std::string& /*package*/,
                                          const std::string& /*sender_id*/,
                                          std::uint32_t /*session_selector*/,
                                          const std::uint32_t& /*generation*/,
                                          const std::optional<MeetingParticipant>& /*peer*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase::aesgcm
