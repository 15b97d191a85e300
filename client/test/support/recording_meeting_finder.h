#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/meeting_type.h"
#include "api/user_id.h"
#include "meeting/i_meeting_finder.h"

namespace jexobase::testing {

// A user with at most one other meeting: every lookup gets `meeting` (null:
// none) and is recorded. Safe from any thread.
class RecordingMeetingFinder : public IMeetingFinder {
 public:
  struct Lookup {
    UserID uid;
    std::string meeting_id;
    MeetingType type;
  };

  std::shared_ptr<Meeting> GetMeeting(const UserID& uid, const std::string& meeting_id,
                                      MeetingType type) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lookups_.push_back({uid, meeting_id, type});
    return meeting_;
  }

  void SetMeeting(std::shared_ptr<Meeting> meeting) {
    std::lock_guard<std::mutex> lock(mutex_);
    meeting_ = std::move(meeting);
  }

  std::vector<Lookup> lookups() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lookups_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Meeting> meeting_;
  std::vector<Lookup> lookups_;
};

}  // namespace jexobase::testing
