#pragma once

#include <memory>
#include <string>

#include "meeting/i_meeting_finder.h"

namespace jexobase::testing {

// A user with no other meeting: every lookup finds nothing.
class NoMeetingFinder : public IMeetingFinder {
 public:
  std::shared_ptr<Meeting> GetMeeting(const UserID&, const std::string&, MeetingType) override {
    return nullptr;
  }
};

}  // namespace jexobase::testing
