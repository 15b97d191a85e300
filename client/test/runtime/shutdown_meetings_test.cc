#include "runtime/shutdown_meetings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/i_jexo_meeting_app.h"
#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "core/host_gate.h"
#include "support/call_elsewhere.h"
#include "support/long_run_rounds.h"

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
  meetings.JoinMeeting(desc, me);
  meetings.JoinMeeting(desc, other);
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

// Two meeting objects join one instance in turn, the older still running:
// whatever the older one does next (a shutdown, its release, its end, or
// the release then the end) the newer one's marks and life stay untouched,
// while the older one's own life, taken before the newer join, is ended by
// its release or end.
TEST(ShutdownMeetingsTest, AnOlderMeetingOfTheInstanceNeverTouchesTheNewerJoinsMarks) {
  const MeetingDesc desc{"meeting-1", "uuid-1", MeetingType::MASTER};
  const MeetingParticipant me{MeetingUserID{1, 2}, 7, "hw-me", ParticipantProfile{"me", 0}};
  enum class Step { kShutdown, kRelease, kEnd, kReleaseThenEnd };
  struct Row {
    const char* name;
    Step step;
    bool older_life_ended;
  };
  const Row kRows[] = {
      {"shutdown", Step::kShutdown, false},
      {"release", Step::kRelease, true},
      {"end", Step::kEnd, true},
      {"release, then end", Step::kReleaseThenEnd, true},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    ShutdownMeetings meetings;
    const MeetingOwner older = MeetingOwner::Next();
    const MeetingOwner newer = MeetingOwner::Next();
    meetings.JoinMeeting(desc, me, older);
    const ShutdownMeetings::LifeGate older_life = meetings.Life(desc, me);
    meetings.JoinMeeting(desc, me, newer);
    const ShutdownMeetings::LifeGate newer_life = meetings.Life(desc, me);
    ASSERT_NE(older_life, newer_life);

    switch (row.step) {
      case Step::kShutdown:
        meetings.ShutdownMeeting(desc, me, older);
        break;
      case Step::kRelease:
        EXPECT_TRUE(
            ShutdownMeetings::AwaitCallsElsewhere(meetings.ReleaseMeeting(desc, me, older)));
        break;
      case Step::kEnd:
        EXPECT_TRUE(ShutdownMeetings::AwaitCallsElsewhere(meetings.EndMeeting(desc, me, older)));
        break;
      case Step::kReleaseThenEnd:
        meetings.ReleaseMeeting(desc, me, older);
        meetings.EndMeeting(desc, me, older);
        break;
    }
    EXPECT_FALSE(meetings.IsMeetingShutdown(desc, me));
    EXPECT_FALSE(TurnsAway(newer_life));
    EXPECT_EQ(meetings.Life(desc, me), newer_life);
    EXPECT_EQ(TurnsAway(older_life), row.older_life_ended);
    EXPECT_TRUE(meetings.Owns(desc, me, newer));
    EXPECT_FALSE(meetings.Owns(desc, me, older));

    meetings.EndMeeting(desc, me, newer);
    EXPECT_TRUE(TurnsAway(newer_life));
    // The older meeting's own life is kept until its own end.
    EXPECT_EQ(meetings.LifeCount(),
              row.step == Step::kShutdown || row.step == Step::kRelease ? 1U : 0U);
    meetings.EndMeeting(desc, me, older);
    EXPECT_EQ(meetings.LifeCount(), 0U);
  }
}

// Two meeting objects of one instance, each with an app of its own, and a
// third, unjoined, whose app's work names the instance too: each one's work
// keeps its own life, before its join, once a newer one joined, and after
// the host let go of it, so that the release of one never lets its work
// ride on another's life, nor ends another's; an unjoined meeting's release
// ends its work's life and forgets it, as each end forgets its own.
TEST(ShutdownMeetingsTest, EachMeetingObjectsWorkKeepsItsOwnLifeInTheInstance) {
  const MeetingDesc desc{"meeting-1", "uuid-1", MeetingType::MASTER};
  const MeetingParticipant me{MeetingUserID{1, 2}, 7, "hw-me", ParticipantProfile{"me", 0}};
  IJexoMeetingApp older_app;
  IJexoMeetingApp newer_app;
  IJexoMeetingApp unjoined_app;
  const MeetingOwner older = MeetingOwner::Next(&older_app);
  const MeetingOwner newer = MeetingOwner::Next(&newer_app);
  const MeetingOwner unjoined = MeetingOwner::Next(&unjoined_app);
  ShutdownMeetings meetings;
  for (const MeetingOwner made : {older, newer, unjoined}) meetings.MeetingMade(made);
  const ShutdownMeetings::LifeGate before_its_join = meetings.Life(desc, me, &older_app);
  meetings.JoinMeeting(desc, me, older);
  meetings.JoinMeeting(desc, me, newer);
  const ShutdownMeetings::LifeGate newer_life = meetings.Life(desc, me, &newer_app);
  const ShutdownMeetings::LifeGate unjoined_life = meetings.Life(desc, me, &unjoined_app);
  EXPECT_EQ(meetings.Life(desc, me, &older_app), before_its_join);
  EXPECT_NE(newer_life, before_its_join);
  EXPECT_NE(unjoined_life, newer_life);

  EXPECT_TRUE(ShutdownMeetings::AwaitCallsElsewhere(meetings.ReleaseMeeting(desc, me, older)));
  EXPECT_TRUE(ShutdownMeetings::AwaitCallsElsewhere(meetings.ReleaseApp(older)));
  EXPECT_TRUE(TurnsAway(before_its_join));
  EXPECT_TRUE(TurnsAway(meetings.Life(desc, me, &older_app))) << "made after the release";
  EXPECT_FALSE(TurnsAway(newer_life));
  EXPECT_FALSE(TurnsAway(unjoined_life));
  EXPECT_FALSE(meetings.IsMeetingShutdown(desc, me));

  EXPECT_TRUE(ShutdownMeetings::AwaitCallsElsewhere(meetings.ReleaseApp(unjoined)));
  EXPECT_TRUE(TurnsAway(unjoined_life));
  EXPECT_FALSE(TurnsAway(newer_life));

  meetings.EndMeeting(desc, me, older);
  EXPECT_FALSE(TurnsAway(meetings.Life(desc, me, &newer_app)));
  meetings.EndMeeting(desc, me, newer);
  EXPECT_EQ(meetings.LifeCount(), 0U);
}

// A gate handed out for an instance nothing will end (a task or an event of
// a meeting made after its end, one of an instance never joined, one of an
// instance an older meeting let go of) stays with its holder: once the
// holder goes, nothing of it is kept, over a long run of meetings.
TEST(ShutdownMeetingsTest, NothingKeptForAnInstanceOutlivesItsMeeting) {
  const MeetingParticipant me{MeetingUserID{1, 2}, 7, "hw-me", ParticipantProfile{"me", 0}};
  enum class Use { kAfterItsEnd, kNeverJoined, kAfterItsReleaseAndEnd, kAfterTheOlderEnded };
  const std::pair<const char*, Use> kUses[] = {
      {"after its end", Use::kAfterItsEnd},
      {"never joined", Use::kNeverJoined},
      {"after its release and end", Use::kAfterItsReleaseAndEnd},
      {"after an older meeting ended", Use::kAfterTheOlderEnded},
  };
  for (const auto& [name, use] : kUses) {
    SCOPED_TRACE(name);
    ShutdownMeetings meetings;
    const auto round = [&](std::size_t r) {
      const MeetingDesc desc{"meeting-" + std::to_string(r), "uuid", MeetingType::MASTER};
      const MeetingOwner owner = MeetingOwner::Next();
      if (use != Use::kNeverJoined) {
        meetings.JoinMeeting(desc, me, owner);
        const ShutdownMeetings::LifeGate task = meetings.Life(desc, me);
        if (use == Use::kAfterItsReleaseAndEnd) meetings.ReleaseMeeting(desc, me, owner);
        if (use == Use::kAfterTheOlderEnded) {
          const MeetingOwner newer = MeetingOwner::Next();
          meetings.JoinMeeting(desc, me, newer);
          meetings.EndMeeting(desc, me, owner);
          meetings.EndMeeting(desc, me, newer);
        } else {
          meetings.EndMeeting(desc, me, owner);
        }
        EXPECT_TRUE(TurnsAway(task));
      }
      const ShutdownMeetings::LifeGate late = meetings.Life(desc, me);
      EXPECT_FALSE(TurnsAway(late)) << "no leave ended it";
    };
    testing::RunNThen4NRounds(3, round, [&](std::size_t) {
      EXPECT_EQ(meetings.LifeCount(), 0U) << "life gates kept past their meetings";
      EXPECT_EQ(meetings.Size(), 0U);
    });
  }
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
    meetings.JoinMeeting(desc, me);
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

// The host lets go of a meeting's app while the meeting's end still waits
// for a call of its life on another thread: the release waits for that
// call too, so that the app is not freed under it; once the end's wait is
// over, the release has nothing of that life left to wait for.
TEST(ShutdownMeetingsTest, AReleaseAsTheEndStillWaitsWaitsForTheEndedLivesToo) {
  const MeetingDesc desc{"meeting-1", "uuid-1", MeetingType::MASTER};
  const MeetingParticipant me{MeetingUserID{1, 2}, 7, "hw-me", ParticipantProfile{"me", 0}};
  IJexoMeetingApp app;
  const MeetingOwner owner = MeetingOwner::Next(&app);
  ShutdownMeetings meetings;
  meetings.MeetingMade(owner);
  meetings.JoinMeeting(desc, me, owner);
  const ShutdownMeetings::LifeGate life = meetings.Life(desc, me, &app);
  ShutdownMeetings::EndedLives ended;
  {
    const testing::CallElsewhere call(*life);
    ended = meetings.EndMeeting(desc, me, owner);
    EXPECT_FALSE(ShutdownMeetings::AwaitCallsElsewhere(meetings.ReleaseApp(owner)))
        << "the release did not wait for the call the end waits for";
  }
  meetings.Awaited(ended);
  EXPECT_TRUE(meetings.ReleaseApp(owner).empty());
  EXPECT_EQ(meetings.AwaitedCount(), 0U);
  EXPECT_EQ(meetings.LifeCount(), 0U);
}

// Work of a meeting object comes after the host let go of it (a queued
// task or event that runs late, a read on a callback): whether the object
// was joined and left, or never joined, that work finds its life ended,
// and nothing is kept for it, over a long run; a later object the host
// gives the same app opens lives of its own.
TEST(ShutdownMeetingsTest, LateWorkOfAReleasedMeetingObjectFindsItsLifeEnded) {
  const MeetingParticipant me{MeetingUserID{1, 2}, 7, "hw-me", ParticipantProfile{"me", 0}};
  struct Row {
    const char* name;
    bool joined;
    bool work_before_the_release;
  };
  const Row kRows[] = {
      {"never joined, no work before", false, false},
      {"never joined, work before", false, true},
      {"joined and left", true, true},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    ShutdownMeetings meetings;
    IJexoMeetingApp app;
    const auto round = [&](std::size_t r) {
      const MeetingDesc desc{"meeting-" + std::to_string(r), "uuid", MeetingType::MASTER};
      const MeetingOwner owner = MeetingOwner::Next(&app);
      meetings.MeetingMade(owner);
      std::optional<ShutdownMeetings::LifeGate> before;
      if (row.work_before_the_release) before = meetings.Life(desc, me, &app);
      if (row.joined) {
        meetings.JoinMeeting(desc, me, owner);
        // As the leave's end does: waits, then says so.
        const ShutdownMeetings::EndedLives ended = meetings.EndMeeting(desc, me, owner);
        EXPECT_TRUE(ShutdownMeetings::AwaitCallsElsewhere(ended));
        meetings.Awaited(ended);
      }
      EXPECT_TRUE(ShutdownMeetings::AwaitCallsElsewhere(meetings.ReleaseApp(owner)));
      if (before) {
        EXPECT_TRUE(TurnsAway(*before));
      }
      EXPECT_TRUE(TurnsAway(meetings.Life(desc, me, &app))) << "late work opened a life";
      EXPECT_EQ(meetings.LifeCount(), 0U) << "late work left a life kept";

      const MeetingOwner next = MeetingOwner::Next(&app);
      meetings.MeetingMade(next);
      EXPECT_FALSE(TurnsAway(meetings.Life(desc, me, &app))) << "the app's next object";
      meetings.ReleaseApp(next);
    };
    testing::RunNThen4NRounds(3, round, [&](std::size_t) {
      EXPECT_EQ(meetings.LifeCount(), 0U);
      EXPECT_EQ(meetings.MadeCount(), 0U);
      EXPECT_EQ(meetings.OwnerCount(), 0U);
      EXPECT_EQ(meetings.AwaitedCount(), 0U);
    });
  }
}

}  // namespace
}  // namespace jexobase
