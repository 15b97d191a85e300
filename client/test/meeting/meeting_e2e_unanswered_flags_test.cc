// A leader whose host never gives it a readable "ff": its rekey pass waits
// for the flags no longer than any wait on the host may, hears the
// time-out, and the meeting is left as ever.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "core/async_value_timeout_error.h"
#include "core/protocol_constants.h"
#include "meeting/seated_meeting.h"
#include "runtime/async_value.h"
#include "support/logged_messages.h"

namespace jexobase {
namespace {

class MeetingUnansweredFlagsTest : public ::testing::Test, public testing::SeatedMeeting {
 protected:
  MeetingUnansweredFlagsTest() : SeatedMeeting(1) {}

  // The host fails every read of "ff" by the leader.
  void failEveryFlagRead() {
    hub[0].app.BeforeNextRead(kMeetingValueFeatureFlags, [this] {
      failEveryFlagRead();
      throw std::runtime_error("the host's store is unavailable");
    });
  }

  // Whether a rekey pass of the leader ended in its wait's time-out.
  bool aPassTimedOut() {
    for (const std::string& line :
         testing::LoggedMessages(hub[0].user.logger, "RekeyController", "rekeyLoop")) {
      if (line.find("failed to rekey") != std::string::npos &&
          line.find(AsyncValueTimeoutError().get_error_msg()) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(MeetingUnansweredFlagsTest, ALeadersRekeyPassEndsInItsTimeOut) {
  failEveryFlagRead();
  enter(0);
  const auto bound = std::chrono::duration_cast<std::chrono::seconds>(
      AsyncValue<int>::kLongestWait + std::chrono::minutes(1));
  EXPECT_TRUE(within(bound, [&] { return aPassTimedOut(); }));
  // The pass after it waits again; the leave ends that wait.
  hub[0].Adapter().Leave();
}

}  // namespace
}  // namespace jexobase
