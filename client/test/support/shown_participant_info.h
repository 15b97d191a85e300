#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/meeting_participant.h"
#include "support/fake_meeting_app.h"

namespace jexobase::testing {

// What a meeting host app was shown of the participant list through its
// OnParticipantInfoChanged notices. Reading the notices, not the list,
// keeps a pumping test thread from waiting for a list whose worker may be
// waiting for that thread.

// Everyone shown keyed (or newly keyed) in any notice so far, each as
// MeetingParticipant::printf, sorted; for tests in which nobody leaves.
std::vector<std::string> KeyedShownTo(FakeMeetingApp const& app);
// Everyone shown kicked in any notice so far, as KeyedShownTo.
std::vector<std::string> KickedShownTo(FakeMeetingApp const& app);
// The lock state of the latest notice; unlocked before the first.
bool LockShownTo(FakeMeetingApp const& app);
// The leader of the latest notice; none before the first.
std::optional<MeetingParticipant> LeaderShownTo(FakeMeetingApp const& app);

}  // namespace jexobase::testing
