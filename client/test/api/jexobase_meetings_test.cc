#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/i_meeting.h"
#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "core/client_exception.h"
#include "core/clock.h"
#include "core/context.h"
#include "facade/jexo_app_adapter.h"
#include "facade/jexobase.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "runtime/common_tasks.h"
#include "runtime/global_context.h"
#include "runtime/i_jexo_app_adapter.h"
#include "runtime/manager.h"
#include "support/before_host_call.h"
#include "support/fake_meeting_app.h"
#include "support/jexobase_test_host.h"
#include "support/manual_clock.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeMeetingApp;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::JexobaseTestHost;
using Bytes = std::vector<std::uint8_t>;

const UserID& kAlice = JexobaseTestHost::kUID;
const UserID kBob{"bob"};
const std::string& kHardwareID = JexobaseTestHost::kHardwareID;

MeetingParticipant Me(std::uint8_t id) {
  return MeetingParticipant(MeetingUserID(Bytes{id}), 1, kHardwareID,
                            ParticipantProfile{"name", 0});
}

std::shared_ptr<Meeting> MeetingOf(const std::shared_ptr<IMeeting>& meeting) {
  return std::static_pointer_cast<MeetingAdapter>(meeting)->GetMeeting();
}

class JexobaseMeetingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.RecordLines();
    ASSERT_TRUE(host.Init());
  }
  void SignIn(const UserID& uid) {
    host.SignIn(uid);
    ASSERT_TRUE(host.PumpUntilAnswers(host.app().InitAnswers().size() + 1));
    ASSERT_TRUE(host.app().InitAnswers().back().success) << host.app().InitAnswers().back().error;
  }
  std::shared_ptr<IMeeting> Create(const UserID& uid, const MeetingDesc& desc) {
    auto made = host.jexobase().CreateMeeting(uid, kHardwareID, desc, &meeting_app);
    EXPECT_TRUE(made.is_result()) << made.get_error().printf();
    return made.is_result() ? made.get_result() : nullptr;
  }

  JexobaseTestHost host;
  Jexobase& jexobase = host.facade();
  FakeMeetingApp meeting_app;
  const MeetingDesc desc{"meeting-1", "instance-1", MeetingType::MASTER};
};

TEST_F(JexobaseMeetingsTest, CreateMeetingLogsTheRequestAndCountsTheList) {
  SignIn(kAlice);
  const auto first = Create(kAlice, desc);
  const auto second = Create(kAlice, desc);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_THAT(host.Lines("Jexobase", "CreateMeeting"),
              Contains("I uid: alice hw_id: hw-1 meeting: mid:instance-1 typ: master "
                       "meeting_id: meeting-1"));
  EXPECT_THAT(host.Lines("Jexobase", "operator()"),
              ::testing::IsSupersetOf({"D total meetings: 1", "D total meetings: 2"}));

  EXPECT_EQ(jexobase.MeetingCount(), 2U);
}

// A recurring meeting's id comes back with every instance: both forms find
// the newest one the user joined, else the newest not yet joined.
TEST_F(JexobaseMeetingsTest, GetMeetingFindsTheNewestJoinedMeeting) {
  SignIn(kAlice);
  IMeetingFinder& finder = jexobase;
  const auto first = Create(kAlice, desc);
  const auto second = Create(kAlice, desc);
  EXPECT_EQ(finder.GetMeeting(kAlice, "meeting-1", MeetingType::MASTER), MeetingOf(second));
  first->Join(Me(1));
  host.pump().Pump(5);
  EXPECT_EQ(finder.GetMeeting(kAlice, "meeting-1", MeetingType::MASTER), MeetingOf(first));
  EXPECT_EQ(jexobase.GetMeeting(kAlice, desc), MeetingOf(first));
  second->Join(Me(1));
  host.pump().Pump(5);
  EXPECT_EQ(finder.GetMeeting(kAlice, "meeting-1", MeetingType::MASTER), MeetingOf(second));
  EXPECT_EQ(jexobase.GetMeeting(kAlice, desc), MeetingOf(second));
}

// Made in one order and joined in the other: the meeting the user joined
// last is the one it is in, whichever was made first.
TEST_F(JexobaseMeetingsTest, TheMeetingJoinedLastIsFoundWhicheverWasMadeFirst) {
  SignIn(kAlice);
  IMeetingFinder& finder = jexobase;
  const auto made_first = Create(kAlice, desc);
  const auto made_second = Create(kAlice, desc);
  made_second->Join(Me(1));
  host.pump().Pump(5);
  made_first->Join(Me(1));
  host.pump().Pump(5);
  EXPECT_EQ(finder.GetMeeting(kAlice, "meeting-1", MeetingType::MASTER), MeetingOf(made_first));
  EXPECT_EQ(jexobase.GetMeeting(kAlice, desc), MeetingOf(made_first));
  made_first->Leave();
  made_second->Leave();
  host.pump().Pump(5);
}

// A meeting the host drops before joining it is gone with its last
// reference, whichever host thread drops it; one it joined is cut off from
// its app at once and retired, no longer listed or found, at the host's
// next Heartbeat.
TEST_F(JexobaseMeetingsTest, AMeetingIsListedUnjoinedOnlyWhileTheHostHoldsIt) {
  SignIn(kAlice);
  const std::size_t live = Meeting::LiveCount();
  const auto kept = Create(kAlice, desc);
  auto dropped_here = Create(kAlice, desc);
  auto dropped_elsewhere = Create(kAlice, desc);
  ASSERT_EQ(jexobase.MeetingCount(), 3U);
  // Found newest first: the lookup's reference is the last one once the
  // host drops it.
  auto found = jexobase.GetMeeting(kAlice, desc);
  EXPECT_EQ(found, MeetingOf(dropped_elsewhere));
  dropped_here.reset();
  std::thread([&dropped_elsewhere] { dropped_elsewhere.reset(); }).join();
  found.reset();

  EXPECT_EQ(jexobase.MeetingCount(), 1U);
  EXPECT_EQ(Meeting::LiveCount(), live + 1) << "the facade keeps a dropped meeting";
  EXPECT_EQ(jexobase.GetMeeting(kAlice, desc), MeetingOf(kept));

  const MeetingDesc joined_desc{"meeting-2", "instance-1", MeetingType::MASTER};
  auto joined = Create(kAlice, joined_desc);
  joined->Join(Me(1));
  host.pump().Pump(5);
  const std::shared_ptr<Meeting> running = MeetingOf(joined);
  joined.reset();
  EXPECT_TRUE(running->joined()) << "the release waits for nothing";
  host.pump().Pump(1);
  EXPECT_TRUE(running->LeftForGood());
  EXPECT_EQ(jexobase.MeetingCount(), 1U);
  EXPECT_THROW(jexobase.GetMeeting(kAlice, joined_desc), ClientException);
}

// A breakout room asks for its parent's keyed participants by the parent's
// meeting id; the instance left before, still kept by the host, would
// answer "not joined".
TEST_F(JexobaseMeetingsTest, ARecurringMeetingLeftAndJoinedAgainIsFoundAsTheJoinedOne) {
  SignIn(kAlice);
  IMeetingFinder& finder = jexobase;
  const auto left = Create(kAlice, desc);
  left->Join(Me(1));
  host.pump().Pump(5);
  left->Leave();
  const MeetingDesc again{"meeting-1", "instance-2", MeetingType::MASTER};
  const auto joined = Create(kAlice, again);
  joined->Join(Me(1));
  host.pump().Pump(5);

  const auto parent = finder.GetMeeting(kAlice, "meeting-1", MeetingType::MASTER);
  EXPECT_EQ(parent, MeetingOf(joined));
  EXPECT_NO_THROW(parent->GetKeyedParticipants());
  EXPECT_THROW(jexobase.GetMeeting(kAlice, desc), ClientException) << "the left one is listed";
}

// How a joined meeting ends for good. Each way gives back the meeting, its
// place on the facade's list and what the task queue and the host adapter
// kept for it.
struct MeetingEnd {
  const char* name;
  std::function<void(Jexobase&, IMeeting&)> end;
  // Joined before the end.
  bool joined = true;
  // The facade stays up, with its queue and adapter.
  bool stays_up = true;
};

void PrintTo(const MeetingEnd& c, std::ostream* os) { *os << c.name; }

class JexobaseMeetingEndTest : public JexobaseMeetingsTest,
                               public ::testing::WithParamInterface<MeetingEnd> {};

TEST_P(JexobaseMeetingEndTest, GivesBackTheMeetingAndItsEntries) {
  SignIn(kAlice);
  host.pump().Pump(5);
  const std::size_t live = Meeting::LiveCount();
  const std::size_t threads = testing::ThreadCount();
  auto meeting = Create(kAlice, desc);
  ASSERT_NE(meeting, nullptr);
  if (GetParam().joined) meeting->Join(Me(1));
  host.pump().Pump(5);
  ASSERT_EQ(jexobase.MeetingCount(), 1U);

  GetParam().end(jexobase, *meeting);
  host.pump().Pump(5);
  EXPECT_EQ(jexobase.MeetingCount(), 0U);
  EXPECT_THROW(jexobase.GetMeeting(kAlice, desc), ClientException);
  if (GetParam().stays_up) {
    GlobalContext* user = jexobase.getUserGCtx(kAlice);
    EXPECT_EQ(user->GetManager()->ShutdownMeetingCount(), 0U);
    auto* ja = static_cast<JexoAppAdapter*>(user->GetJa());
    EXPECT_EQ(ja->ShutdownMeetingCount(), 0U);
    EXPECT_EQ(ja->RetainedEventCount(), 0U);
  }
  // Uninit also stops the facade's own pool.
  if (GetParam().stays_up) {
    EXPECT_EQ(testing::ThreadCount(), threads);
  }
  meeting.reset();
  EXPECT_EQ(Meeting::LiveCount(), live) << "the facade keeps the meeting";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, JexobaseMeetingEndTest,
    ::testing::Values(
        MeetingEnd{"Leave", [](Jexobase&, IMeeting& m) { m.Leave(); }},
        MeetingEnd{"LeaveOnAnotherHostThread",
                   [](Jexobase&, IMeeting& m) { std::thread([&m] { m.Leave(); }).join(); }},
        // Carried out by the facade's next Heartbeat, with no further call
        // of the meeting.
        MeetingEnd{"LeaveOnALibraryThread",
                   [](Jexobase&, IMeeting& m) { testing::OnALibraryThread([&m] { m.Leave(); }); }},
        // The host is done with a meeting it never joined.
        MeetingEnd{"LeaveBeforeJoin", [](Jexobase&, IMeeting& m) { m.Leave(); }, false},
        MeetingEnd{"FailedJoin",
                   [](Jexobase& facade, IMeeting& m) {
                     GlobalContext* user = facade.getUserGCtx(kAlice);
                     IJexoAppAdapter* const ja = user->GetJa();
                     user->setJa(nullptr);
                     m.Join(Me(1));
                     user->setJa(ja);
                   },
                   false},
        MeetingEnd{"Uninit", [](Jexobase& facade, IMeeting&) { facade.Uninit(); }, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JexobaseMeetingsTest, GetMeetingThrowsMeetingNotFoundWithWhatItLookedFor) {
  SignIn(kAlice);
  SignIn(kBob);
  ASSERT_NE(Create(kAlice, desc), nullptr);
  struct Miss {
    const char* name;
    std::function<void()> lookup;
    std::string message;
  };
  const std::vector<Miss> misses = {
      {"other type", [&] { jexobase.GetMeeting(kAlice, "meeting-1", MeetingType::BOROOM); },
       "GetMeeting: meeting not found: id: meeting-1 typ: boroom"},
      {"other user", [&] { jexobase.GetMeeting(kBob, "meeting-1", MeetingType::MASTER); },
       "GetMeeting: meeting not found: id: meeting-1 typ: master"},
      {"other id", [&] { jexobase.GetMeeting(kAlice, "meeting-2", MeetingType::MASTER); },
       "GetMeeting: meeting not found: id: meeting-2 typ: master"},
      {"other descriptor",
       [&] {
         jexobase.GetMeeting(kAlice, MeetingDesc{"meeting-1", "other", MeetingType::MASTER});
       },
       "GetMeeting: meeting not found: desc: mid:other typ: master"},
      {"descriptor of another user", [&] { jexobase.GetMeeting(kBob, desc); },
       "GetMeeting: meeting not found: desc: mid:instance-1 typ: master"},
  };
  for (const Miss& miss : misses) {
    SCOPED_TRACE(miss.name);
    try {
      miss.lookup();
      ADD_FAILURE() << "found a meeting";
    } catch (const ClientException& e) {
      EXPECT_EQ(e.get_error_code(), 1002);
      EXPECT_EQ(e.get_error_msg(), miss.message);
    }
  }
}

TEST_F(JexobaseMeetingsTest, MeetingNotFoundUnderReportingIsOnlyAnInfoLine) {
  SignIn(kAlice);
  EXPECT_FALSE(jexobase.runWithReportErr(
      Context::NewMainThreadContext(Context::JB_MEETING), "FindParent",
      [&] { jexobase.GetMeeting(kAlice, "absent", MeetingType::MASTER); }));
  host.pump().Pump();
  EXPECT_THAT(host.app().Errors(), IsEmpty());
  const auto lines = host.Lines("Jexobase", "reportErr");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("meeting not found: id: absent typ: master"));
  EXPECT_EQ(lines[0].substr(0, 2), "I ");
}

TEST_F(JexobaseMeetingsTest, CreateMeetingForAnUnknownUserReturnsTheErrorAndReportsIt) {
  const auto made = jexobase.CreateMeeting(UserID("nobody"), kHardwareID, desc, &meeting_app);
  ASSERT_FALSE(made.is_result());
  EXPECT_EQ(made.get_error().get_error_code(), 1006);
  EXPECT_THAT(host.app().Errors(), IsEmpty()) << "reported before the next Heartbeat";
  host.pump().Pump();
  const auto errors = host.app().Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].get_error_code(), 1006);
  EXPECT_EQ(errors[0].get_error_msg(), made.get_error().get_error_msg());
}

TEST_F(JexobaseMeetingsTest, AMeetingThatCannotBeBuiltIsAnErrorNotAnEmptyMeeting) {
  // A context made by SetClock alone has no task queue, adapter or logger.
  testing::ManualClock clock;
  jexobase.SetClock(kAlice, &clock);
  const auto made = jexobase.CreateMeeting(kAlice, kHardwareID, desc, &meeting_app);
  ASSERT_FALSE(made.is_result());
  EXPECT_THAT(made.get_error().get_error_msg(), HasSubstr("is a nullptr"));
  host.pump().Pump();
  EXPECT_EQ(host.app().Errors().size(), 1u);
  EXPECT_THROW(jexobase.GetMeeting(kAlice, desc), ClientException) << "a broken meeting is listed";
}

TEST_F(JexobaseMeetingsTest, UninitLeavesEveryMeetingWhenTheFirstLeaveFails) {
  SignIn(kAlice);
  SignIn(kBob);
  const MeetingDesc other{"meeting-2", "instance-2", MeetingType::MASTER};
  const auto failing = Create(kAlice, desc);
  const auto leaving = Create(kBob, other);
  ASSERT_NE(failing, nullptr);
  ASSERT_NE(leaving, nullptr);
  failing->Join(Me(1));
  leaving->Join(Me(2));
  host.pump().Pump(5);
  const std::size_t joined_threads = testing::ThreadCount();
  // Alice's meeting fails at the start of its Leave, when it tells the host
  // adapter; its threads still end.
  jexobase.getUserGCtx(kAlice)->setJa(nullptr);

  jexobase.Uninit();
  EXPECT_THAT(host.Lines("Jexobase", "Uninit"),
              ElementsAre(::testing::StartsWith("E leave error: "), "D Uninit end."));
  EXPECT_THAT(host.Lines("Jexobase", "Uninit")[0], HasSubstr("ja_ is a nullptr"));
  // Bob's meeting still left.
  EXPECT_THAT(host.Lines("Meeting", "Leave"), Contains("I meeting: mid:instance-2 typ: master"));
  EXPECT_LT(testing::ThreadCount(), joined_threads);
  EXPECT_THROW(jexobase.GetMeeting(kBob, other), ClientException) << "the list was kept";
}

TEST_F(JexobaseMeetingsTest, AfterANewInitAUserReachesTheNewAdapterAndManagerBeforeSigningIn) {
  SignIn(kAlice);
  jexobase.Uninit();
  ASSERT_TRUE(host.Init());
  // What a meeting made now, before the next sign-in, would use; under ASan
  // the released adapter or manager would be caught here.
  GlobalContext* user = jexobase.getUserGCtx(kAlice);
  host.memory().SetMemoryKV("m", Bytes{5});
  Bytes value;
  host.pump().RunWhilePumping([&] {
    const auto worker = Context::NewWorkerThreadContext(Context::JB_MEETING);
    EXPECT_TRUE(user->GetJa()->MemoryStoreGet(worker, "m", &value, std::nullopt, *g_systemClock));
  });
  EXPECT_EQ(value, Bytes{5});
  user->GetManager()->EmplaceTask<OnJexobaseErrorTask>(
      Context::NewWorkerThreadContext(Context::JB_MEETING), ErrorDesc(7, "through the new one"));
  host.pump().Pump();
  ASSERT_EQ(host.app().Errors().size(), 1u);
  EXPECT_EQ(host.app().Errors()[0].get_error_msg(), "through the new one");
  // Nothing the user built over the released Curly and cache is left to
  // reach them: a call that needs one fails cleanly until the next sign-in.
  EXPECT_EQ(user->FindJBClient(), nullptr);
  EXPECT_FALSE(user->HasDeviceKeyPoster());
  EXPECT_FALSE(user->HasIdpManager());
  EXPECT_THROW(user->GetJBClient(), std::exception);
}

TEST_F(JexobaseMeetingsTest, WebServiceResponseReachesTheBridgeOnlyWhileInitialised) {
  jexobase.WebServiceResponse("not a frame");
  EXPECT_THAT(host.Lines("Jexobase", "WebServiceResponse"), IsEmpty());

  jexobase.Uninit();
  host.RecordLines();
  jexobase.WebServiceResponse("after Uninit");
  EXPECT_THAT(
      host.Lines("Jexobase", "WebServiceResponse"),
      ElementsAre(::testing::StartsWith("E Jexobase: error handling WebServiceResponse: ")));
}

// A facade that was never initialised.
class JexobaseMeetingsBeforeInitTest : public ::testing::Test {
 protected:
  JexobaseTestHost host;
  Jexobase& jexobase = host.facade();
  FakeMeetingApp meeting_app;
};

TEST_F(JexobaseMeetingsBeforeInitTest, CreateMeetingIsRefusedWithoutACallback) {
  host.RecordLines();
  const auto made = jexobase.CreateMeeting(
      kAlice, kHardwareID, MeetingDesc{"m", "i", MeetingType::MASTER}, &meeting_app);
  ASSERT_FALSE(made.is_result());
  EXPECT_EQ(made.get_error().get_error_code(), 1);
  EXPECT_EQ(made.get_error().get_error_msg(), "not inited");
  host.pump().Pump();
  EXPECT_TRUE(host.lines().entries().empty());
  EXPECT_THAT(host.app().Errors(), IsEmpty());
}

TEST_F(JexobaseMeetingsBeforeInitTest, WebServiceResponseIsLoggedAndDropped) {
  host.RecordLines();
  jexobase.WebServiceResponse("early");
  EXPECT_THAT(
      host.Lines("Jexobase", "WebServiceResponse"),
      ElementsAre(::testing::StartsWith("E Jexobase: error handling WebServiceResponse: ")));
}

}  // namespace
}  // namespace jexobase
