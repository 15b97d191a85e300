// The host lets go of a meeting object while something of the library still
// holds it (a queued task, a web answer in flight), and that work then runs:
// a task it queues, an event it hands the host's app, a read it makes at
// once on the main thread. Once the release has returned the host may free
// the app, so none of that work reaches the host, and nothing is kept for
// it; a meeting object the host makes next for the same app is heard as
// usual.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>

#include "api/i_meeting.h"
#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "core/context.h"
#include "core/error_desc.h"
#include "facade/jexo_app_adapter.h"
#include "facade/jexobase.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "support/fake_meeting_app.h"
#include "support/jexobase_test_host.h"
#include "system/hosts_meeting.h"

namespace jexobase::testing {
namespace {

// Late work of `meeting`, whose app is `app`, and how the host would hear it.
struct LateWork {
  const char* name;
  std::function<void(Meeting& meeting, GlobalContext& user, FakeMeetingApp& app,
                     const MeetingDesc& desc)>
      run;
  // The calls of the host's apps that would show it was heard.
  std::function<std::size_t(JexobaseTestHost& host, FakeMeetingApp& app)> heard;
};

std::size_t ErrorsTold(JexobaseTestHost& host) { return host.app().log().Count("OnJexobaseError"); }

const LateWork kLateWork[] = {
    {"a task it queues (an error it tells the host)",
     [](Meeting& meeting, GlobalContext&, FakeMeetingApp&, const MeetingDesc&) {
       meeting.OnJexobaseError(Context::NewWorkerThreadContext(Context::JB_MEETING),
                               ErrorDesc(7002, "late"));
     },
     [](JexobaseTestHost& host, FakeMeetingApp&) { return ErrorsTold(host); }},
    {"an event it hands the app (an abort from its worker)",
     [](Meeting&, GlobalContext& user, FakeMeetingApp& app, const MeetingDesc& desc) {
       user.GetJa()->OnMeetingAborted(Context::NewWorkerThreadContext(Context::JB_MEETING), &app,
                                      desc, Me(), "late");
     },
     [](JexobaseTestHost&, FakeMeetingApp& app) { return app.log().Count("OnMeetingAborted"); }},
    {"a read it makes at once on the main thread",
     [](Meeting&, GlobalContext& user, FakeMeetingApp& app, const MeetingDesc& desc) {
       try {
         user.GetJa()->GetParticipantRoles(Context::NewMainThreadContext(Context::JB_MEETING), &app,
                                           desc, Me(), Me(), *user.GetClock());
       } catch (...) {
         // Refused as after a shutdown: the work's own end.
       }
     },
     [](JexobaseTestHost&, FakeMeetingApp& app) { return app.log().All().size(); }},
};

TEST(ReleasedMeetingLateWorkTest, LateWorkOfAReleasedMeetingNeverReachesTheHostNorKeepsALife) {
  for (const bool joined : {false, true}) {
    for (const LateWork& work : kLateWork) {
      SCOPED_TRACE(std::string(joined ? "joined and left, " : "never joined, ") + work.name);
      JexobaseTestHost host;
      ASSERT_TRUE(host.InitAndSignIn());
      GlobalContext* user = host.facade().getUserGCtx(JexobaseTestHost::kUID);
      ASSERT_NE(user, nullptr);
      Manager& manager = *user->GetManager();
      const MeetingDesc desc{"late", "late-1", MeetingType::MASTER};
      FakeMeetingApp app;
      std::shared_ptr<IMeeting> meeting = CreateMeeting(host, desc, app);
      ASSERT_NE(meeting, nullptr);
      if (joined) {
        meeting->Join(Me());
        host.pump().Pump(3);
        meeting->Leave();
        host.pump().Pump(3);
      }
      // What a queued task or an answer in flight still holds.
      const std::shared_ptr<Meeting> held = static_cast<MeetingAdapter&>(*meeting).GetMeeting();
      meeting.reset();
      host.pump().Pump(3);
      const std::size_t lives = manager.MeetingLifeCount();
      const std::size_t heard = work.heard(host, app);

      work.run(*held, *user, app, desc);
      host.pump().Pump(3);
      EXPECT_EQ(work.heard(host, app), heard) << "the host heard a meeting after its release";
      EXPECT_EQ(manager.MeetingLifeCount(), lives) << "late work kept a life";

      // The host's next meeting object for the same app is heard.
      std::shared_ptr<IMeeting> next = CreateMeeting(host, desc, app);
      ASSERT_NE(next, nullptr);
      const std::shared_ptr<Meeting> next_held = static_cast<MeetingAdapter&>(*next).GetMeeting();
      work.run(*next_held, *user, app, desc);
      host.pump().Pump(3);
      EXPECT_GT(work.heard(host, app), heard) << "the next meeting object of the app";
      next.reset();
      host.pump().Pump(3);
      EXPECT_EQ(manager.MadeMeetingCount(), 0U);
    }
  }
}

}  // namespace
}  // namespace jexobase::testing
