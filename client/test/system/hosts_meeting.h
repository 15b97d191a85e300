#pragma once

// The test host's user in a meeting of its own: the participant it is, a
// meeting object the facade makes for it, and the meeting behind the host's
// handle (whose WorkApp is what its work names as its app).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "api/i_meeting.h"
#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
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

// The meeting behind the host's handle `meeting`, which outlives the handle
// for as long as it is held.
inline std::shared_ptr<Meeting> MeetingOf(IMeeting& meeting) {
  return static_cast<MeetingAdapter&>(meeting).GetMeeting();
}

}  // namespace jexobase::testing
