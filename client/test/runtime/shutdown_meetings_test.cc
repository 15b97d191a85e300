#include "runtime/shutdown_meetings.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "core/host_gate.h"
#include "support/call_elsewhere.h"

namespace jexobase {
namespace {

// Whether a host call of the life `gate` stands for is turned away.
bool TurnsAway(const ShutdownMeetings::LifeGate& gate) { return !gate->Enter(); }

// The host let go of a meeting whose threads still run: a task that kept
// the gate of its life before, and one made after, are both turned away,
// and the meeting stays marked until its end forgets it; a later life
// starts afresh.
TEST(ShutdownMeetingsTest, AReleasedMeetingStaysLeftForEveryTaskUntilItsEnd) {
  const MeetingDesc desc{"meeting-1", "uuid-1", MeetingType::MASTER};
  const MeetingParticipant me{MeetingUserID{1, 2}, 7, "hw-me", ParticipantProfile{"me", 0}};
  const MeetingParticipant other{MeetingUserID{3, 4}, 8, "hw-other",
                                 ParticipantProfile{"other", 0}};
  ShutdownMeetings meetings;
  const ShutdownMeetings::LifeGate before = meetings.Life(desc, me);
  const ShutdownMeetings::LifeGate theirs = meetings.Life(desc, other);

  meetings.ReleaseMeeting(desc, me);
  const ShutdownMeetings::LifeGate after = meetings.Life(desc, me);
  for (const auto& gate : {before, after}) EXPECT_TRUE(TurnsAway(gate));
  EXPECT_TRUE(meetings.IsMeetingShutdown(desc, me));
  EXPECT_FALSE(TurnsAway(theirs));
  EXPECT_FALSE(meetings.IsMeetingShutdown(desc, other));

  meetings.EndMeeting(desc, me);
  EXPECT_FALSE(meetings.IsMeetingShutdown(desc, me));
  EXPECT_EQ(meetings.Size(), 0U);
  EXPECT_FALSE(TurnsAway(meetings.Life(desc, me)));
}

// The end of a meeting's life waits for the calls that passed its gate on
// other threads, within the gate's bound, and answers false when one still
// runs at the bound (a host call waiting for the ending thread, say); it
// never waits for a call of its own thread (a leave from inside one).
TEST(ShutdownMeetingsTest, TheEndOfALifeWaitsForItsCallsElsewhereNotItsOwn) {
  const MeetingDesc desc{"meeting-1", "uuid-1", MeetingType::MASTER};
  const MeetingParticipant me{MeetingUserID{1, 2}, 7, "hw-me", ParticipantProfile{"me", 0}};
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "a call on another thread" : "a call of this thread");
    ShutdownMeetings meetings;
    const ShutdownMeetings::LifeGate life = meetings.Life(desc, me);
    std::optional<HostGate::Pass> own;
    std::optional<testing::CallElsewhere> other;
    if (elsewhere) {
      other.emplace(*life);
    } else {
      own.emplace(life->Enter());
    }
    EXPECT_EQ(ShutdownMeetings::AwaitCallsElsewhere(meetings.EndMeeting(desc, me)), !elsewhere);
    EXPECT_TRUE(TurnsAway(life));
  }
}

}  // namespace
}  // namespace jexobase
