// The host lets go of a meeting object while something of the library still
// holds it (a queued task, a web answer in flight), and that work then runs:
// a task it queues, an event it hands the host's app, a read it makes at
// once on the main thread. Once the release has returned the host may free
// the app, so none of that work reaches the host, and nothing is kept for
// it; another meeting object of the same app, made next or held beside it,
// is heard as usual.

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

// Late work of `meeting`, named as the meeting names its app's work, and
// how the host would hear it.
struct LateWork {
  const char* name;
  std::function<void(Meeting& meeting, GlobalContext& user, const MeetingDesc& desc)> run;
  // The calls of the host's apps that would show it was heard.
  std::function<std::size_t(JexobaseTestHost& host, FakeMeetingApp& app)> heard;
};

std::size_t ErrorsTold(JexobaseTestHost& host) { return host.app().log().Count("OnJexobaseError"); }

const LateWork kLateWork[] = {
    {"a task it queues (an error it tells the host)",
     [](Meeting& meeting, GlobalContext&, const MeetingDesc&) {
       meeting.OnJexobaseError(Context::NewWorkerThreadContext(Context::JB_MEETING),
                               ErrorDesc(7002, "late"));
     },
     [](JexobaseTestHost& host, FakeMeetingApp&) { return ErrorsTold(host); }},
    {"an event it hands the app (an abort from its worker)",
     [](Meeting& meeting, GlobalContext& user, const MeetingDesc& desc) {
       user.GetJa()->OnMeetingAborted(Context::NewWorkerThreadContext(Context::JB_MEETING),
                                      meeting.WorkApp(), desc, Me(), "late");
     },
     [](JexobaseTestHost&, FakeMeetingApp& app) { return app.log().Count("OnMeetingAborted"); }},
    {"a read it makes at once on the main thread",
     [](Meeting& meeting, GlobalContext& user, const MeetingDesc& desc) {
       try {
         user.GetJa()->GetParticipantRoles(Context::NewMainThreadContext(Context::JB_MEETING),
                                           meeting.WorkApp(), desc, Me(), Me(), *user.GetClock());
       } catch (...) {
         // Refused as after a shutdown: the work's own end.
       }
     },
     [](JexobaseTestHost&, FakeMeetingApp& app) { return app.log().All().size(); }},
};

const MeetingDesc kDesc{"late", "late-1", MeetingType::MASTER};

// The host's signed-in user; null, with the row failed, when it is not.
GlobalContext* SignedInUser(JexobaseTestHost& host) {
  if (!host.InitAndSignIn()) {
    ADD_FAILURE() << "the host did not sign in";
    return nullptr;
  }
  return host.facade().getUserGCtx(JexobaseTestHost::kUID);
}

void JoinAndLeave(JexobaseTestHost& host, IMeeting& meeting) {
  meeting.Join(Me());
  host.pump().Pump(3);
  meeting.Leave();
  host.pump().Pump(3);
}

// The app's other meeting object, heard as usual throughout: one the host
// makes after it let go of the first, or one it already holds beside it
// (the host may give one app to several meeting objects), joined to the
// same instance or not, whose work made before the release is heard too.
enum class Other { kMadeAfter, kHeldBeside, kJoinedBeside };
struct OtherObject {
  const char* name;
  Other other;
};
const OtherObject kOtherObjects[] = {
    {"the app's next object made after", Other::kMadeAfter},
    {"another object of the app held beside", Other::kHeldBeside},
    {"another object of the app joined beside", Other::kJoinedBeside},
};

TEST(ReleasedMeetingLateWorkTest, LateWorkOfAReleasedMeetingNeverReachesTheHostNorKeepsALife) {
  for (const bool joined : {false, true}) {
    for (const OtherObject& other : kOtherObjects) {
      for (const LateWork& work : kLateWork) {
        SCOPED_TRACE(std::string(joined ? "joined and left, " : "never joined, ") + other.name +
                     ", " + work.name);
        JexobaseTestHost host;
        GlobalContext* user = SignedInUser(host);
        ASSERT_NE(user, nullptr);
        Manager& manager = *user->GetManager();
        FakeMeetingApp app;
        std::shared_ptr<IMeeting> meeting = CreateMeeting(host, kDesc, app);
        ASSERT_NE(meeting, nullptr);
        if (joined) JoinAndLeave(host, *meeting);
        std::shared_ptr<IMeeting> beside;
        if (other.other != Other::kMadeAfter) {
          beside = CreateMeeting(host, kDesc, app);
          ASSERT_NE(beside, nullptr);
        }
        if (other.other == Other::kJoinedBeside) {
          beside->Join(Me());
          host.pump().Pump(3);
        }
        // What a queued task or an answer in flight still holds.
        const std::shared_ptr<Meeting> held = MeetingOf(*meeting);
        // The other object's own work, made before the release, is not
        // the released one's to drop.
        const std::size_t heard_before = work.heard(host, app);
        if (beside) work.run(*MeetingOf(*beside), *user, kDesc);
        meeting.reset();
        host.pump().Pump(3);
        if (beside) {
          EXPECT_GT(work.heard(host, app), heard_before)
              << "the release dropped the work of the app's other meeting object";
        }
        const std::size_t lives = manager.MeetingLifeCount();
        const std::size_t heard = work.heard(host, app);

        work.run(*held, *user, kDesc);
        host.pump().Pump(3);
        EXPECT_EQ(work.heard(host, app), heard) << "the host heard a meeting after its release";
        EXPECT_EQ(manager.MeetingLifeCount(), lives) << "late work kept a life";

        std::shared_ptr<IMeeting> next = beside ? beside : CreateMeeting(host, kDesc, app);
        beside.reset();
        ASSERT_NE(next, nullptr);
        work.run(*MeetingOf(*next), *user, kDesc);
        host.pump().Pump(3);
        EXPECT_GT(work.heard(host, app), heard) << "the app's other meeting object";
        if (other.other == Other::kJoinedBeside) {
          next->Leave();
          host.pump().Pump(3);
        }
        next.reset();
        host.pump().Pump(3);
        EXPECT_EQ(manager.MadeMeetingCount(), 0U);
      }
    }
  }
}

// The host lets go of a meeting object with work of it still queued (a
// task, an event its worker handed over), the object is freed, and the host
// makes another at once: its work app may take the freed one's address (the
// allocator reuses a freed block of that size). The queued work of the freed
// object then runs, and reaches neither host app; the new object is heard.
TEST(ReleasedMeetingLateWorkTest, QueuedWorkOfAFreedMeetingObjectNeverReachesTheObjectMadeInItsPlace) {
  for (const bool same_app : {true, false}) {
    for (const LateWork& work : kLateWork) {
      SCOPED_TRACE(std::string(same_app ? "the same app, " : "another app, ") + work.name);
      FakeMeetingApp first_app;
      FakeMeetingApp other_app;
      JexobaseTestHost host;
      GlobalContext* user = SignedInUser(host);
      ASSERT_NE(user, nullptr);
      FakeMeetingApp& next_app = same_app ? first_app : other_app;
      std::shared_ptr<IMeeting> meeting = CreateMeeting(host, kDesc, first_app);
      ASSERT_NE(meeting, nullptr);
      std::weak_ptr<Meeting> freed;
      const IJexoMeetingApp* freed_work_app = nullptr;
      {
        const std::shared_ptr<Meeting> queuing = MeetingOf(*meeting);
        freed = queuing;
        freed_work_app = queuing->WorkApp();
        // Queued, not delivered: from the meeting's worker.
        work.run(*queuing, *user, kDesc);
      }
      const std::size_t heard_first = work.heard(host, first_app);
      const std::size_t heard_other = work.heard(host, other_app);
      meeting.reset();
      ASSERT_TRUE(freed.expired()) << "the released meeting object is still held";

      std::shared_ptr<IMeeting> next = CreateMeeting(host, kDesc, next_app);
      ASSERT_NE(next, nullptr);
      const bool reused = MeetingOf(*next)->WorkApp() == freed_work_app;
      SCOPED_TRACE(reused ? "the new object's work app took the freed one's address"
                          : "the new object's work app has an address of its own");
      host.pump().Pump(3);
      EXPECT_EQ(work.heard(host, first_app), heard_first) << "a freed meeting object was heard";
      EXPECT_EQ(work.heard(host, other_app), heard_other) << "a freed meeting object was heard";

      work.run(*MeetingOf(*next), *user, kDesc);
      host.pump().Pump(3);
      EXPECT_GT(work.heard(host, next_app), same_app ? heard_first : heard_other)
          << "the object made in its place";
      next.reset();
      host.pump().Pump(3);
      EXPECT_EQ(user->GetManager()->MadeMeetingCount(), 0U);
      EXPECT_EQ(user->GetManager()->MeetingLifeCount(), 0U);
    }
  }
}

}  // namespace
}  // namespace jexobase::testing
