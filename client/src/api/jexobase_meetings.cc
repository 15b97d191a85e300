#include <stdexcept>

#include "api/jexobase.h"

namespace jexobase {

void Jexobase::WebServiceResponse(const std::string& /*response*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

ErrorOrResult<std::shared_ptr<IMeeting>> Jexobase::CreateMeeting(
    const UserID& /*uid*/, const std::string& /*hardware_id*/, const MeetingDesc& /*desc*/,
    IJexoMeetingApp* /*app*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

std::shared_ptr<Meeting> Jexobase::GetMeeting(const UserID& /*uid*/,
                                              const std::string& /*meeting_id*/,
                                              MeetingType /*type*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

std::shared_ptr<Meeting> Jexobase::meetingFactory(GlobalContext* /*gctx*/,
                                                  IJexoMeetingApp* /*app*/,
                                                  IMeetingFinder* /*finder*/,
                                                  const MeetingDesc& /*desc*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

std::shared_ptr<Meeting> Jexobase::GetMeeting(const UserID& /*uid*/, const MeetingDesc& /*desc*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

std::shared_ptr<Meeting> Jexobase::findMeeting(
    const std::function<bool(const UserID&, const MeetingDesc&)>& /*matches*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase
