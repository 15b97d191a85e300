#pragma once

#include <memory>
#include <string>

#include "core/client_exception.h"
#include "meeting/i_meeting_finder.h"

namespace jexobase::testing {

// A user with no other meeting: every lookup fails as the facade's does.
class NoMeetingFinder : public IMeetingFinder {
 public:
  std::shared_ptr<Meeting> GetMeeting(const UserID&, const std::string& meeting_id,
                                      MeetingType type) override {
    throw ClientException(
        1002, "GetMeeting: meeting not found: id: " + meeting_id + " typ: " + meetingTypToStr(type),
        EXT_CODE_NONE);
  }
};

}  // namespace jexobase::testing
