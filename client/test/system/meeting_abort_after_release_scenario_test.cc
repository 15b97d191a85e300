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
#include <thread>
#include <utility>
#include <vector>

#include "api/i_meeting.h"
#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "core/context.h"
#include "core/jexo_app_meeting_shutdown_exception.h"
#include "core/host_gate.h"
#include "facade/jexo_app_adapter.h"
#include "facade/jexobase.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "meeting/meeting_tasks.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "support/before_host_call.h"
#include "support/fake_meeting_app.h"
#include "support/jexobase_test_host.h"
#include "support/long_run_rounds.h"
#include "support/patience.h"
#include "support/reenter_at_line.h"
#include "support/thread_count.h"
#include "system/hosts_meeting.h"

namespace jexobase::testing {
namespace {

// Queues the abort a meeting's worker tells the host of, for the meeting
// whose work names `app` (Meeting::WorkApp).
void QueueAbort(JexobaseTestHost& host, IJexoMeetingApp* app, const MeetingDesc& desc) {
  static_cast<JexoAppAdapter*>(host.facade().getUserGCtx(JexobaseTestHost::kUID)->GetJa())
      ->OnMeetingAborted(Context::NewWorkerThreadContext(Context::JB_MEETING), app, desc, Me(),
                         "failed to post pkp");
}

// A signed-in host and two meetings it made, each for an app of its own.
struct TwoMeetings {
  TwoMeetings(const MeetingDesc& first_desc, const MeetingDesc& second_desc) {
    EXPECT_TRUE(host.InitAndSignIn());
    first = CreateMeeting(host, first_desc, first_app);
    second = CreateMeeting(host, second_desc, second_app);
    if (Made()) {
      first_work = MeetingOf(*first)->WorkApp();
      second_work = MeetingOf(*second)->WorkApp();
    }
  }
  bool Made() const { return first != nullptr && second != nullptr; }
  // Joins the first meeting and lets its join's work run; answers its
  // running meeting, which outlives the host's handle.
  std::shared_ptr<Meeting> JoinFirst() {
    first->Join(Me());
    host.pump().Pump(3);
    return MeetingOf(*first);
  }

  JexobaseTestHost host;
  FakeMeetingApp first_app;
  FakeMeetingApp second_app;
  std::shared_ptr<IMeeting> first;
  std::shared_ptr<IMeeting> second;
  // What each meeting's work names as its app.
  IJexoMeetingApp* first_work = nullptr;
  IJexoMeetingApp* second_work = nullptr;
};

std::size_t ErrorLines(JexobaseTestHost& host) {
  std::size_t errors = 0;
  for (const RecordedCall& call : host.app().log().Calls("OnJexobaseLog")) {
    if (call.As<LogLine>().level == LogLevel_Error) ++errors;
  }
  return errors;
}

// Lets go of the host's last handle on a host thread, or on one of the
// library's (a queued task or a web answer holding it last).
void LetGo(std::shared_ptr<IMeeting>& meeting, bool on_a_library_thread) {
  if (!on_a_library_thread) return meeting.reset();
  OnALibraryThread([&] { meeting.reset(); });
}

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
    // `meeting` alone is the host's reference.
    std::shared_ptr<IMeeting> meeting = CreateMeeting(host, desc, app);
    ASSERT_NE(meeting, nullptr);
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

// The host lets a joined meeting go, on its own thread or on one of the
// library's, and its next call is a Heartbeat, an Uninit or the facade's
// destruction: that call leaves the meeting, quietly, and the app hears
// nothing of it after the release.
TEST(MeetingAbortAfterReleaseTest, TheHostsNextCallLeavesAReleasedMeetingQuietly) {
  enum class Next { kHeartbeat, kUninit, kDrop };
  for (const bool on_a_library_thread : {false, true}) {
    for (const Next next : {Next::kHeartbeat, Next::kUninit, Next::kDrop}) {
      SCOPED_TRACE(std::string(on_a_library_thread ? "library thread, " : "host thread, ") +
                   (next == Next::kHeartbeat ? "Heartbeat"
                    : next == Next::kUninit  ? "Uninit"
                                             : "destroyed"));
      const std::size_t live = Meeting::LiveCount();
      JexobaseTestHost host;
      ASSERT_TRUE(host.InitAndSignIn());
      const MeetingDesc desc{"released", "released-1", MeetingType::MASTER};
      FakeMeetingApp app;
      std::shared_ptr<IMeeting> released = CreateMeeting(host, desc, app);
      ASSERT_NE(released, nullptr);
      released->Join(Me());
      host.pump().Pump(3);
      std::shared_ptr<Meeting> running = host.facade().GetMeeting(JexobaseTestHost::kUID, desc);
      LetGo(released, on_a_library_thread);
      const std::size_t heard = app.log().All().size();
      const std::size_t errors = ErrorLines(host);
      switch (next) {
        case Next::kHeartbeat:
          host.pump().Pump(1);
          EXPECT_EQ(host.facade().MeetingCount(), 0U);
          break;
        case Next::kUninit:
          host.jexobase().Uninit();
          break;
        case Next::kDrop:
          host.Drop();
          break;
      }
      EXPECT_TRUE(running->LeftForGood());
      EXPECT_EQ(app.log().All().size(), heard) << "the app heard the meeting after its release";
      EXPECT_EQ(ErrorLines(host), errors) << "a quiet release was told to the host as an error";
      running.reset();
      EXPECT_EQ(Meeting::LiveCount(), live);
    }
  }
}

// Meetings joined and let go of under one Init, each left at the next
// Heartbeat, N then 4N times: meetings, listed entries and threads come
// back to where the first round left them.
TEST(MeetingAbortAfterReleaseTest, ReleasedMeetingsGiveBackWhatTheyHeldOverALongRun) {
  JexobaseTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  const MeetingDesc desc{"recurring", "recurring-1", MeetingType::MASTER};
  FakeMeetingApp app;
  const auto round = [&](std::size_t r) {
    std::shared_ptr<IMeeting> meeting = CreateMeeting(host, desc, app);
    ASSERT_NE(meeting, nullptr);
    meeting->Join(Me());
    host.pump().Pump(2);
    LetGo(meeting, r % 2 == 0);
    host.pump().Pump(1);
  };
  round(0);
  const std::size_t live = Meeting::LiveCount();
  const std::size_t threads = ThreadCount();
  const std::size_t errors = ErrorLines(host);
  RunNThen4NRounds(5, round, [&](std::size_t) {
    EXPECT_EQ(host.facade().MeetingCount(), 0U);
    EXPECT_EQ(CountOnceAtMost([] { return Meeting::LiveCount(); }, live), live);
    EXPECT_LE(ThreadCountOnceAtMost(threads), threads);
    EXPECT_EQ(ErrorLines(host), errors);
  });
}

// The host lets a joined meeting go from inside the library's call of an
// app, handed over by a Heartbeat in one batch with more: its own app's or
// another meeting's. The release returns at once; what is still queued for
// the released meeting never reaches its app, and the meeting is left.
TEST(MeetingAbortAfterReleaseTest, AMeetingReleasedInsideAnAppsCallHearsNothingMore) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "inside its own app's call" : "inside another meeting's app's call");
    const MeetingDesc released_desc{"released", "released-1", MeetingType::MASTER};
    const MeetingDesc other_desc{"other", "other-1", MeetingType::MASTER};
    TwoMeetings meetings(released_desc, other_desc);
    ASSERT_TRUE(meetings.Made());
    JexobaseTestHost& host = meetings.host;
    meetings.first->Join(Me());
    meetings.second->Join(Me());
    host.pump().Pump(3);
    const std::shared_ptr<Meeting> running = MeetingOf(*meetings.first);
    const std::size_t errors = ErrorLines(host);
    FakeMeetingApp& first = own ? meetings.first_app : meetings.second_app;
    QueueAbort(host, own ? meetings.first_work : meetings.second_work,
               own ? released_desc : other_desc);
    QueueAbort(host, meetings.first_work, released_desc);
    first.log().ReenterAt("OnMeetingAborted", [&] { meetings.first.reset(); });
    host.pump().Pump(3);
    EXPECT_TRUE(first.log().Reentered());
    EXPECT_EQ(meetings.first_app.log().Count("OnMeetingAborted"), own ? 1U : 0U)
        << "the app heard the meeting after its release";
    EXPECT_TRUE(running->LeftForGood());
    EXPECT_EQ(ErrorLines(host), errors) << "a quiet release was told to the host as an error";
    meetings.second->Leave();
    host.pump().Pump(3);
  }
}

// While a Heartbeat retires a released meeting (from that retire's first
// line), a second host thread lets go of another joined meeting, or takes
// the facade down. The release returns at once, without waiting for the
// Heartbeat; each meeting is left by the Heartbeat or the take-down, and
// none is told to the host as an error.
TEST(MeetingAbortAfterReleaseTest, ASecondHostThreadReleasesOrUninitsWhileAHeartbeatRetires) {
  for (const bool uninit : {false, true}) {
    SCOPED_TRACE(uninit ? "Uninit" : "another release");
    TwoMeetings meetings(MeetingDesc{"first", "first-1", MeetingType::MASTER},
                         MeetingDesc{"second", "second-1", MeetingType::MASTER});
    ASSERT_TRUE(meetings.Made());
    JexobaseTestHost& host = meetings.host;
    std::shared_ptr<IMeeting>& first = meetings.first;
    std::shared_ptr<IMeeting>& second = meetings.second;
    first->Join(Me());
    second->Join(Me());
    host.pump().Pump(3);
    const std::shared_ptr<Meeting> first_running = MeetingOf(*first);
    const std::shared_ptr<Meeting> second_running = MeetingOf(*second);
    const std::size_t errors = ErrorLines(host);
    first.reset();
    std::future<void> elsewhere;
    bool returned = true;
    ReenterAtLine(host.app().log(), "retiring meeting", [&] {
      elsewhere = std::async(std::launch::async, [&] {
        if (uninit) return host.jexobase().Uninit();
        second.reset();
      });
      // A take-down waits for the Heartbeat under way; a release never.
      if (!uninit) returned = elsewhere.wait_for(kPatience) == std::future_status::ready;
    });
    host.pump().Pump(1);
    if (elsewhere.valid()) elsewhere.wait();
    EXPECT_TRUE(returned) << "the release waited for the Heartbeat under way";
    host.pump().Pump(1);
    EXPECT_TRUE(first_running->LeftForGood());
    EXPECT_TRUE(second_running->LeftForGood());
    EXPECT_EQ(ErrorLines(host), errors) << "a quiet release was told to the host as an error";
  }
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
    meetings.JoinFirst();
    ReenterAtLine(host.app().log(), line, [&] { meetings.first.reset(); });
    rejoined->Join(Me());
    ASSERT_TRUE(host.app().log().Reentered());
    QueueAbort(host, meetings.second_work, desc);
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
    const std::shared_ptr<Meeting> running = meetings.JoinFirst();
    meetings.first.reset();
    const std::size_t heard = meetings.first_app.log().All().size();

    bool rejoined = false;
    std::future<void> join;
    ReenterAtLine(host.app().log(), "retiring meeting", [&] {
      const auto rejoin = [&] {
        meetings.second->Join(Me());
        rejoined = true;
        QueueAbort(host, meetings.second_work, desc);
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

// What a released meeting still running makes for its app, as its worker
// or its key schedule would: an event, a task of the queue, a read asked
// at once on a host thread, a read a worker waits on. `app` is what the
// released meeting's work names as its app. Answers whether the read refused as its
// meeting's end refuses it (a notice or a task answers true); a worker's
// read that has not ended within kPatience is handed over in `late`, for
// the test to wait on after the Heartbeat it may wait for.
enum class Work { kAbort, kKeyRotation, kReadAtOnce, kReadByAWorker };

bool MakeWork(Work work, JexobaseTestHost& host, IJexoMeetingApp* app, const MeetingDesc& desc,
              std::future<bool>& late) {
  GlobalContext* user = host.facade().getUserGCtx(JexobaseTestHost::kUID);
  auto* ja = static_cast<JexoAppAdapter*>(user->GetJa());
  const auto read = [ja, user, app, desc](const std::shared_ptr<Context>& ctx) {
    try {
      ja->GetMeetingValues(ctx, app, desc, Me(), {"k"}, *user->GetClock());
    } catch (const JexoAppMeetingShutdownException&) {
      return true;
    }
    return false;
  };
  switch (work) {
    case Work::kAbort:
      QueueAbort(host, app, desc);
      return true;
    case Work::kKeyRotation:
      user->GetManager()->PushTask(Context::NewWorkerThreadContext(Context::JB_MEETING),
                                   std::make_unique<OnKeyRotationTask>(app, desc, Me(), 2, 0));
      return true;
    case Work::kReadAtOnce:
      return read(Context::NewMainThreadContext(Context::JB_MEETING));
    case Work::kReadByAWorker: {
      late = std::async(std::launch::async, [read] {
        return read(Context::NewWorkerThreadContext(Context::JB_MEETING));
      });
      if (late.wait_for(kPatience) != std::future_status::ready) return false;
      return late.get();
    }
  }
  return false;
}

// How a Join of the released meeting's instance comes before its retire,
// though every Join first carries out what a release left.
enum class Bypass {
  kRejoinInTheRetire,             // from the retire's first line, on the Heartbeat's thread
  kRejoinInTheRetireElsewhere,    // from there, on a second host thread the line waits for
  kReleaseInALineOfTheRejoin,     // the release comes from a line of the rejoin's Join
};

// The host lets go of a joined meeting and, before the meeting is retired,
// joins its instance again through a new meeting (the Join's carry-out of
// the release bypassed). Whatever the released meeting makes in that window
// keeps its own, ended life: none of it reaches its app (which the host may
// have freed), the reads refuse at once, and the rejoin's own work still
// reaches the rejoin's app.
TEST(MeetingAbortAfterReleaseTest, NothingOfAReleasedMeetingReachesItsAppOnceItsInstanceIsRejoined) {
  const std::pair<const char*, Bypass> kBypasses[] = {
      {"rejoined from the retire's line", Bypass::kRejoinInTheRetire},
      {"rejoined from the retire's line on a second host thread",
       Bypass::kRejoinInTheRetireElsewhere},
      {"released from the rejoin's line", Bypass::kReleaseInALineOfTheRejoin},
  };
  const std::pair<const char*, Work> kWork[] = {
      {"abort", Work::kAbort},
      {"key rotation task", Work::kKeyRotation},
      {"read at once", Work::kReadAtOnce},
      {"read by a worker", Work::kReadByAWorker},
  };
  for (const auto& [bypass_name, bypass] : kBypasses) {
    for (const bool on_a_library_thread : {false, true}) {
      for (const auto& [work_name, work] : kWork) {
        SCOPED_TRACE(std::string(bypass_name) +
                     (on_a_library_thread ? ", released on a library thread, " : ", ") +
                     work_name);
        const MeetingDesc desc{"rejoined", "rejoined-1", MeetingType::MASTER};
        TwoMeetings meetings(desc, desc);
        ASSERT_TRUE(meetings.Made());
        JexobaseTestHost& host = meetings.host;
        const std::shared_ptr<Meeting> running = meetings.JoinFirst();
        std::size_t heard = 0;
        bool refused = false;
        bool made = false;
        std::future<bool> late_read;
        const auto release = [&] {
          LetGo(meetings.first, on_a_library_thread);
          heard = meetings.first_app.log().All().size();
        };
        const auto rejoin_then_make = [&] {
          meetings.second->Join(Me());
          refused = MakeWork(work, host, meetings.first_work, desc, late_read);
          made = true;
        };
        std::future<void> elsewhere;
        switch (bypass) {
          case Bypass::kRejoinInTheRetire:
          case Bypass::kRejoinInTheRetireElsewhere:
            release();
            ReenterAtLine(host.app().log(), "retiring meeting", [&] {
              if (bypass == Bypass::kRejoinInTheRetire) return rejoin_then_make();
              elsewhere = std::async(std::launch::async, rejoin_then_make);
              (void)elsewhere.wait_for(kPatience);
            });
            host.pump().Pump(1);
            if (elsewhere.valid()) elsewhere.wait();
            break;
          case Bypass::kReleaseInALineOfTheRejoin:
            ReenterAtLine(host.app().log(), "joining meeting", release);
            rejoin_then_make();
            break;
        }
        ASSERT_TRUE(made) << "the window was never reached";
        QueueAbort(host, meetings.second_work, desc);
        host.pump().Pump(3);
        if (late_read.valid()) late_read.wait();
        EXPECT_TRUE(refused) << "the released meeting's read was not refused at once";
        EXPECT_TRUE(running->LeftForGood());
        EXPECT_EQ(meetings.first_app.log().All().size(), heard)
            << "the released meeting's app was called after its release";
        EXPECT_EQ(meetings.second_app.log().Count("OnMeetingAborted"), 1U)
            << "the rejoin was shut off";
        meetings.second->Leave();
        host.pump().Pump(3);
      }
    }
  }
}

// The host lets go of a meeting it never joined, on another host thread or
// on one of the library's, just as a Heartbeat has taken an event of that
// meeting from its batch, before the event's call: once the release has
// returned, the event is not delivered.
TEST(MeetingAbortAfterReleaseTest, AnUnjoinedMeetingsEventTakenFromABatchNeverReachesTheFreedApp) {
  for (const bool on_a_library_thread : {false, true}) {
    SCOPED_TRACE(on_a_library_thread ? "released on a library thread" : "released elsewhere");
    JexobaseTestHost host;
    ASSERT_TRUE(host.InitAndSignIn());
    const MeetingDesc desc{"unjoined", "unjoined-1", MeetingType::MASTER};
    FakeMeetingApp app;
    std::shared_ptr<IMeeting> meeting = CreateMeeting(host, desc, app);
    ASSERT_NE(meeting, nullptr);
    host.pump().Pump(3);
    QueueAbort(host, MeetingOf(*meeting)->WorkApp(), desc);
    bool returned = false;
    {
      const BeforeHostCall before(BeforeHostCall::Thread::kThisOne, nullptr, [&] {
        const auto release = [&] { meeting.reset(); };
        if (on_a_library_thread) {
          OnALibraryThread(release);
        } else {
          OnAnotherThread(release);
        }
        returned = true;
      });
      static_cast<JexoAppAdapter*>(host.facade().getUserGCtx(JexobaseTestHost::kUID)->GetJa())
          ->Pump(Context::NewMainThreadContext(Context::JB_MEETING));
      EXPECT_TRUE(before.Landed());
    }
    EXPECT_TRUE(returned);
    EXPECT_EQ(app.log().Count("OnMeetingAborted"), 0U)
        << "an event taken from the batch reached the app after its release returned";
    host.pump().Pump(3);
  }
}

// The host lets go of a joined meeting while its Leave runs on another host
// thread (the Leave's call holds the meeting, not the host's handle), from
// a line of that Leave: its first, or its shutdown's. The Leave has already
// taken the meeting out of its joined state, yet the release still cuts the
// meeting off before it returns: no host call of the meeting's life passes
// once it has. Neither runs twice or is lost: the meeting is left once,
// nothing of its instance is kept, and no error is told.
TEST(MeetingAbortAfterReleaseTest, AReleaseAsItsLeaveRunsElsewhereStillCutsTheMeetingOff) {
  for (const std::string line : {"meeting: ", "shutting down meeting"}) {
    SCOPED_TRACE("released at the Leave's line \"" + line + "\"");
    const MeetingDesc desc{"left", "left-1", MeetingType::MASTER};
    // The second meeting, of another instance, stays unjoined.
    TwoMeetings meetings(desc, MeetingDesc{"other", "other-1", MeetingType::MASTER});
    ASSERT_TRUE(meetings.Made());
    JexobaseTestHost& host = meetings.host;
    std::shared_ptr<IMeeting>& meeting = meetings.first;
    const std::shared_ptr<Meeting> running = meetings.JoinFirst();
    Manager* const manager = host.facade().getUserGCtx(JexobaseTestHost::kUID)->GetManager();
    const std::size_t errors = ErrorLines(host);
    bool cut_off = false;
    ReenterAtLine(host.app().log(), line, [&] {
      OnAnotherThread([&] { meeting.reset(); });
      cut_off = !manager->MeetingLife(desc, Me(), running->WorkApp())->Enter();
    });
    IMeeting* const leaving = meeting.get();
    leaving->Leave();
    ASSERT_TRUE(host.app().log().Reentered()) << "the Leave handed the host no line";
    EXPECT_TRUE(cut_off) << "the release returned with the meeting's life still open";
    host.pump().Pump(3);
    EXPECT_TRUE(running->LeftForGood());
    EXPECT_EQ(manager->ShutdownMeetingCount(), 0U);
    EXPECT_EQ(manager->MeetingLifeCount(), 0U) << "a life gate outlived the meeting";
    EXPECT_EQ(ErrorLines(host), errors);
  }
}

}  // namespace
}  // namespace jexobase::testing
