#pragma once

#include <memory>
#include <string>

#include "api/meeting_type.h"
#include "api/user_id.h"

namespace jexobase {

class Meeting;

// Finds another meeting of the same user, such as the parent of a breakout
// room.
class IMeetingFinder {
 public:
  virtual ~IMeetingFinder() = default;
  // Throws ClientException 1002 "meeting not found" when the user has no
  // such meeting; never returns null.
  virtual std::shared_ptr<Meeting> GetMeeting(const UserID& uid, const std::string& meeting_id,
                                              MeetingType type) = 0;
};

}  // namespace jexobase
