// A meeting's worker tells the host that the meeting cannot go on, and the
// host, before its next Heartbeat, leaves the meeting and drops its last
// reference to it. Once that release has returned the host may free the
// meeting's app, so the abort still queued for it never reaches it: an
// abort the meeting sends after its shutdown reaches the host only while the
// host still holds the meeting.

#include <gtest/gtest.h>

#include <cstdint>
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
#include "runtime/global_context.h"
#include "support/fake_meeting_app.h"
#include "support/jexobase_test_host.h"

namespace jexobase::testing {
namespace {

MeetingParticipant Me() {
  return MeetingParticipant(MeetingUserID(std::vector<std::uint8_t>{7}), 1,
                            JexobaseTestHost::kHardwareID, ParticipantProfile{"name", 0});
}

TEST(MeetingAbortAfterReleaseTest, AnAbortQueuedBeforeTheLastReleaseNeverReachesTheFreedApp) {
  for (const bool joined : {true, false}) {
    SCOPED_TRACE(joined ? "left, then released" : "released unjoined");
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
    if (joined) {
      meeting->Join(Me());
      host.pump().Pump(3);
    }
    GlobalContext* user = host.facade().getUserGCtx(JexobaseTestHost::kUID);
    ASSERT_NE(user, nullptr);
    // As the key pack's post or the feature-flag exchange tells it from the
    // meeting's worker.
    static_cast<JexoAppAdapter*>(user->GetJa())
        ->OnMeetingAborted(Context::NewWorkerThreadContext(Context::JB_MEETING), &app, desc, Me(),
                           "failed to post pkp");
    if (joined) meeting->Leave();
    meeting.reset();
    host.pump().Pump(3);
    EXPECT_EQ(app.log().Count("OnMeetingAborted"), 0U)
        << "the host heard a meeting after its last release returned";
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
  const auto create = [&](FakeMeetingApp& app) {
    auto made = host.jexobase().CreateMeeting(JexobaseTestHost::kUID, JexobaseTestHost::kHardwareID,
                                              desc, &app);
    EXPECT_TRUE(made.is_result()) << made.get_error().printf();
    return made.is_result() ? made.get_result() : nullptr;
  };
  FakeMeetingApp released_app;
  FakeMeetingApp rejoined_app;
  std::shared_ptr<IMeeting> released = create(released_app);
  ASSERT_NE(released, nullptr);
  released->Join(Me());
  host.pump().Pump(3);
  const std::shared_ptr<Meeting> running = host.facade().GetMeeting(JexobaseTestHost::kUID, desc);
  released.reset();
  const std::size_t heard = released_app.log().All().size();

  const std::shared_ptr<IMeeting> rejoined = create(rejoined_app);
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

}  // namespace
}  // namespace jexobase::testing
