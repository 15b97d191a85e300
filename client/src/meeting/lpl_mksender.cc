#include "meeting/lpl_mksender.h"

#include <stdexcept>

namespace jexobase::lpl {

MeetingKeyMessageSender::MeetingKeyMessageSender(GlobalContext*, IJexoMeetingApp*, MeetingDesc,
                                                 MeetingParticipant)
    : Contextified(nullptr), LabelingLogger(nullptr, "lpl::MeetingKeyMessageSender") {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

MeetingKeyMessageSender::~MeetingKeyMessageSender() = default;

void MeetingKeyMessageSender::SendMeetingKeyMessage(std::shared_ptr<Context> const&,
                                                    std::string const&) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void MeetingKeyMessageSender::SessionInitiated(std::shared_ptr<Context> const&, std::uint64_t) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void MeetingKeyMessageSender::SessionDestructed(std::shared_ptr<Context> const&, std::uint64_t) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void MeetingKeyMessageSender::pushLocked(std::shared_ptr<Context> const&, std::string const&,
                                         std::uint64_t) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase::lpl
