// A meeting's worker tells the host that the meeting cannot go on, and the
// host, before its next Heartbeat, drops its last reference to it (having
// left it, or not; on its own thread, in a web request's handler, or on one
// thread while another joins and lets go). Once that release has returned the host may free the
// meeting's app, so the abort still queued for it never reaches it: an
// abort the meeting sends after its shutdown reaches the host only while the
// host still holds the meeting.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "api/i_meeting.h"
#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "core/context.h"
#include "facade/jexo_app_adapter.h"
#include "facade/jexobase.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "runtime/global_context.h"
#include "support/before_host_call.h"
#include "support/fake_meeting_app.h"
#include "support/jexobase_test_host.h"
#include "support/patience.h"
#include "support/reenter_at_line.h"

namespace jexobase::testing {
namespace {

MeetingParticipant Me() {
  return MeetingParticipant(MeetingUserID(std::vector<std::uint8_t>{7}), 1,
                            JexobaseTestHost::kHardwareID, ParticipantProfile{"name", 0});
}

std::shared_ptr<IMeeting> CreateMeeting(JexobaseTestHost& host, const MeetingDesc& desc,
                                        FakeMeetingApp& app) {
  auto made = host.jexobase().CreateMeeting(JexobaseTestHost::kUID, JexobaseTestHost::kHardwareID,
                                            desc, &app);
  EXPECT_TRUE(made.is_result()) << made.get_error().printf();
  return made.is_result() ? made.get_result() : nullptr;
}

// The meeting behind the host's handle `meeting`.
std::shared_ptr<Meeting> MeetingOf(IMeeting& meeting) {
  return static_cast<MeetingAdapter&>(meeting).GetMeeting();
}

// Queues the abort a meeting's worker tells the host of, for `app`.
void QueueAbort(JexobaseTestHost& host, FakeMeetingApp& app, const MeetingDesc& desc) {
  static_cast<JexoAppAdapter*>(host.facade().getUserGCtx(JexobaseTestHost::kUID)->GetJa())
      ->OnMeetingAborted(Context::NewWorkerThreadContext(Context::JB_MEETING), &app, desc, Me(),
                         "failed to post pkp");
}

// A signed-in host and two meetings it made, each for an app of its own.
struct TwoMeetings {
  TwoMeetings(const MeetingDesc& first_desc, const MeetingDesc& second_desc) {
    EXPECT_TRUE(host.InitAndSignIn());
    first = CreateMeeting(host, first_desc, first_app);
    second = CreateMeeting(host, second_desc, second_app);
  }
  bool Made() const { return first != nullptr && second != nullptr; }

  JexobaseTestHost host;
  FakeMeetingApp first_app;
  FakeMeetingApp second_app;
  std::shared_ptr<IMeeting> first;
  std::shared_ptr<IMeeting> second;
};

// How the host comes to its last release.
enum class Release {
  kLeftThenReleased,  // it leaves, then lets go on its own thread
  kUnjoined,          // it lets go of a meeting it never joined
  kOnALibraryThread,  // it lets go of the joined meeting in a web request's handler
  kBesideAJoin,       // a second host thread joins through a copy of its own, then lets
                      // go, while the first lets go of its copy
};

struct ReleaseRow {
  const char* name;
  Release release;
};

TEST(MeetingAbortAfterReleaseTest, AnAbortQueuedBeforeTheLastReleaseNeverReachesTheFreedApp) {
  const ReleaseRow kRows[] = {
      {"left, then released", Release::kLeftThenReleased},
      {"released unjoined", Release::kUnjoined},
      {"released on a library thread", Release::kOnALibraryThread},
      {"released beside a join on another host thread", Release::kBesideAJoin},
  };
  for (const ReleaseRow& row : kRows) {
    SCOPED_TRACE(row.name);
    JexobaseTestHost host;
    ASSERT_TRUE(host.InitAndSignIn());
    FakeMeetingApp app;
    const MeetingDesc desc{"aborted", "aborted-1", MeetingType::MASTER};
    std::shared_ptr<IMeeting> meeting;
    {
      // The result keeps a copy: `meeting` alone is the host's reference.
      auto made = host.jexobase().CreateMeeting(JexobaseTestHost::kUID,
                                                JexobaseTestHost::kHardwareID, desc, &app);
      ASSERT_TRUE(made.is_result()) << made.get_error().printf();
      meeting = made.get_result();
    }
    GlobalContext* user = host.facade().getUserGCtx(JexobaseTestHost::kUID);
    ASSERT_NE(user, nullptr);
    // As the key pack's post or the feature-flag exchange tells it from the
    // meeting's worker.
    const auto abort = [&] {
      static_cast<JexoAppAdapter*>(user->GetJa())
          ->OnMeetingAborted(Context::NewWorkerThreadContext(Context::JB_MEETING), &app, desc, Me(),
                             "failed to post pkp");
    };
    switch (row.release) {
      case Release::kLeftThenReleased:
        meeting->Join(Me());
        host.pump().Pump(3);
        abort();
        meeting->Leave();
        meeting.reset();
        break;
      case Release::kUnjoined:
        abort();
        meeting.reset();
        break;
      case Release::kOnALibraryThread:
        meeting->Join(Me());
        host.pump().Pump(3);
        abort();
        OnALibraryThread([&] { meeting.reset(); });
        break;
      case Release::kBesideAJoin: {
        std::promise<void> go;
        const std::shared_future<void> started = go.get_future().share();
        auto joiner = std::async(std::launch::async, [&, copy = meeting]() mutable {
          started.wait();
          copy->Join(Me());
          abort();
          copy.reset();
        });
        auto releaser = std::async(std::launch::async, [&] {
          started.wait();
          meeting.reset();
        });
        go.set_value();
        joiner.get();
        releaser.get();
        break;
      }
    }
    const std::size_t heard = app.log().All().size();
    host.pump().Pump(3);
    EXPECT_EQ(app.log().Count("OnMeetingAborted"), 0U)
        << "the host heard a meeting after its last release returned";
    EXPECT_EQ(app.log().All().size(), heard)
        << "the meeting app was called after the last release returned";
  }
}

// The host lets a joined meeting go without leaving it and, before any
// Heartbeat, joins the same instance again as the same participant through
// a new meeting (a rejoin): the released meeting is left before the new
// join lifts the instance's marks, so nothing of it still runs under them,
// and its app hears nothing after the release, on the join or after it.
TEST(MeetingAbortAfterReleaseTest, AReleasedMeetingIsLeftBeforeItsInstanceIsJoinedAgain) {
  JexobaseTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  const MeetingDesc desc{"rejoined", "rejoined-1", MeetingType::MASTER};
  FakeMeetingApp released_app;
  FakeMeetingApp rejoined_app;
  std::shared_ptr<IMeeting> released = CreateMeeting(host, desc, released_app);
  ASSERT_NE(released, nullptr);
  released->Join(Me());
  host.pump().Pump(3);
  const std::shared_ptr<Meeting> running = host.facade().GetMeeting(JexobaseTestHost::kUID, desc);
  released.reset();
  const std::size_t heard = released_app.log().All().size();

  const std::shared_ptr<IMeeting> rejoined = CreateMeeting(host, desc, rejoined_app);
  ASSERT_NE(rejoined, nullptr);
  rejoined->Join(Me());
  EXPECT_TRUE(running->LeftForGood()) << "the released meeting still runs beside the rejoin";
  host.pump().Pump(3);
  EXPECT_NE(host.facade().GetMeeting(JexobaseTestHost::kUID, desc), running);
  EXPECT_EQ(released_app.log().All().size(), heard)
      << "the released meeting called its app after the release";
  rejoined->Leave();
  host.pump().Pump(3);
}

// The host joins the instance of a joined meeting it still holds, and lets
// go of that meeting from a line the Join hands it: before the Join looks
// for released meetings, or after. Either way the released meeting's end
// never falls on the rejoin: what the rejoin hands its app reaches it.
TEST(MeetingAbortAfterReleaseTest, AMeetingReleasedFromALineOfItsRejoinNeverShutsTheRejoinOff) {
  for (const std::string line : {" me: ", "joining meeting"}) {
    SCOPED_TRACE("released at the rejoin's line \"" + line + "\"");
    const MeetingDesc desc{"rejoined", "rejoined-1", MeetingType::MASTER};
    TwoMeetings meetings(desc, desc);
    ASSERT_TRUE(meetings.Made());
    JexobaseTestHost& host = meetings.host;
    const std::shared_ptr<IMeeting>& rejoined = meetings.second;
    FakeMeetingApp& rejoined_app = meetings.second_app;
    meetings.first->Join(Me());
    host.pump().Pump(3);
    ReenterAtLine(host.app().log(), line, [&] { meetings.first.reset(); });
    rejoined->Join(Me());
    ASSERT_TRUE(host.app().log().Reentered());
    QueueAbort(host, rejoined_app, desc);
    host.pump().Pump(3);
    EXPECT_EQ(rejoined_app.log().Count("OnMeetingAborted"), 1U)
        << "the released meeting's end shut the rejoin off";
    rejoined->Leave();
    host.pump().Pump(3);
  }
}

// The host joins the instance of a meeting it let go of while that
// meeting's retire runs at a Heartbeat, from the retire's first line: on
// the Heartbeat's thread, or on a second host thread the line waits for.
// The rejoin owns the instance from its Join on: the released meeting's end
// (which shuts its instance down and drops the instance's queued work)
// never falls on it, so what the rejoin hands its app reaches it, and the
// released meeting's app hears nothing after its release.
TEST(MeetingAbortAfterReleaseTest, ARejoinDuringTheReleasedMeetingsRetireIsNeverShutOffByIt) {
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "on a second host thread" : "on the Heartbeat's thread");
    const MeetingDesc desc{"rejoined", "rejoined-1", MeetingType::MASTER};
    TwoMeetings meetings(desc, desc);
    ASSERT_TRUE(meetings.Made());
    JexobaseTestHost& host = meetings.host;
    meetings.first->Join(Me());
    host.pump().Pump(3);
    const std::shared_ptr<Meeting> running = MeetingOf(*meetings.first);
    meetings.first.reset();
    const std::size_t heard = meetings.first_app.log().All().size();

    bool rejoined = false;
    std::future<void> join;
    ReenterAtLine(host.app().log(), "retiring meeting", [&] {
      const auto rejoin = [&] {
        meetings.second->Join(Me());
        rejoined = true;
        QueueAbort(host, meetings.second_app, desc);
      };
      if (!elsewhere) return rejoin();
      // A Join that waits for the retire under way on this thread would
      // never return here: it is waited for once the line has returned.
      join = std::async(std::launch::async, rejoin);
      (void)join.wait_for(kPatience);
    });
    host.pump().Pump(1);
    if (join.valid()) join.wait();
    ASSERT_TRUE(rejoined) << "the retire handed the host no line";
    EXPECT_TRUE(running->LeftForGood());
    host.pump().Pump(1);
    EXPECT_EQ(meetings.second_app.log().Count("OnMeetingAborted"), 1U)
        << "the released meeting's end shut the rejoin off";
    EXPECT_EQ(meetings.first_app.log().All().size(), heard)
        << "the released meeting's app heard it after its release";
    meetings.second->Leave();
    host.pump().Pump(3);
  }
}

}  // namespace
}  // namespace jexobase::testing
