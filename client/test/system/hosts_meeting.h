#pragma once

// The test host's user in a meeting of its own: the participant it is, and
// a meeting object the facade makes for it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "api/i_meeting.h"
#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "support/fake_meeting_app.h"
#include "support/jexobase_test_host.h"

namespace jexobase::testing {

inline MeetingParticipant Me() {
  return MeetingParticipant(MeetingUserID(std::vector<std::uint8_t>{7}), 1,
                            JexobaseTestHost::kHardwareID, ParticipantProfile{"name", 0});
}

// Null, with the row failed, when the facade refuses.
inline std::shared_ptr<IMeeting> CreateMeeting(JexobaseTestHost& host, const MeetingDesc& desc,
                                               FakeMeetingApp& app) {
  auto made = host.jexobase().CreateMeeting(JexobaseTestHost::kUID, JexobaseTestHost::kHardwareID,
                                            desc, &app);
  EXPECT_TRUE(made.is_result()) << made.get_error().printf();
  return made.is_result() ? made.get_result() : nullptr;
}

}  // namespace jexobase::testing
