// A host that runs for days: its facade and its phone restart and sign in
// again round after round; its user joins the next instance of a recurring
// meeting and leaves it, once on the host's thread and once from a web
// request's library thread, and makes one more it drops unjoined, a second
// host thread letting go of the round's meetings while the host's main
// thread runs its loop; its phone
// is offered calls it declines, their partners' key packs arriving ahead of
// them, and one it never answers. Every round gives back what it took: after
// N rounds and after 4N more, no meeting, listed meeting, queued key pack or
// thread is left over, the task queue's and the host adapter's per-meeting
// entries, life flags and instance owners and the secret-store records are
// where the first round left them, the
// descriptors are where the first N rounds left them, and an idle Heartbeat
// and a declined call cost the host no more calls than in the first round.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "api/i_meeting.h"
#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "core/frame_object_check.h"
#include "core/log_level.h"
#include "facade/jexo_app_adapter.h"
#include "facade/jexobase.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "phone/queued_key_packs.h"
#include "phone/runner.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "support/before_host_call.h"
#include "support/fake_meeting_app.h"
#include "support/jexobase_test_host.h"
#include "support/manual_clock.h"
#include "support/phone_key_pack_signer.h"
#include "support/phone_key_server.h"
#include "support/phone_test_host.h"
#include "support/releasing_host_thread.h"
#include "support/thread_count.h"

namespace jexobase::testing {
namespace {

constexpr std::size_t kRounds = 4;
const std::string kRecurringID = "weekly";
constexpr std::size_t kDeclinedCalls = 3;

// The calls a host answered: its secret store's and its web service's.
std::size_t HostCallsOf(InMemorySecretStore& secrets, const FakeWebService& web) {
  return secrets.calls() + web.HTTPRequests().size() + web.DNSRequests().size();
}

MeetingParticipant Me() {
  return MeetingParticipant(MeetingUserID(std::vector<std::uint8_t>{7}), 1,
                            JexobaseTestHost::kHardwareID, ParticipantProfile{"name", 0});
}

// What a round leaves beside the counts that are nought after it: the
// facade's per-meeting entries, and the host calls of an idle Heartbeat and
// of the declined calls. The first round's are every later one's.
struct Held {
  std::size_t queued_marks;
  std::size_t adapter_marks;
  std::size_t retained_events;
  std::size_t life_flags;
  std::size_t queued_owners;
  std::size_t adapter_owners;
  std::size_t idle_heartbeat_calls;
  std::size_t declined_call_calls;
  // The facade's and the phone's secret-store records.
  std::size_t store_records;
  // What the host was told failed while the round's meetings were left:
  // errors, error lines and aborts.
  std::size_t failures_told;
  bool operator==(const Held&) const = default;
};

void PrintTo(const Held& held, std::ostream* out) {
  *out << held.queued_marks << " task-queue shut-down marks, " << held.adapter_marks
       << " host-adapter shut-down marks, " << held.retained_events << " retained events, "
       << held.life_flags << " task-queue life flags, " << held.queued_owners
       << " task-queue instance owners, " << held.adapter_owners
       << " host-adapter instance owners, " << held.idle_heartbeat_calls
       << " host calls of an idle Heartbeat, " << held.declined_call_calls
       << " of the declined calls, " << held.store_records << " secret-store records, "
       << held.failures_told << " failures told while meetings were left";
}

class SoakScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    phone_.runner().SetClock(&clock_);
    ASSERT_TRUE(phone_.InitAndSignIn());
    ASSERT_TRUE(facade_.InitAndSignIn());
    threads_ = ThreadCount();
    meetings_ = Meeting::LiveCount();
    contexts_ = FrameObjectRecordCount();
  }

  std::shared_ptr<IMeeting> create(std::size_t instance) {
    const MeetingDesc desc{kRecurringID, kRecurringID + "-" + std::to_string(instance),
                           MeetingType::MASTER};
    auto made = facade_.jexobase().CreateMeeting(JexobaseTestHost::kUID,
                                                 JexobaseTestHost::kHardwareID, desc, &app_);
    if (!made.is_result()) {
      ADD_FAILURE() << made.get_error().printf();
      return nullptr;
    }
    return made.get_result();
  }

  std::shared_ptr<IMeeting> join(std::size_t instance) {
    auto made = create(instance);
    if (made == nullptr) return nullptr;
    made->Join(Me());
    facade_.pump().Pump(3);
    return made;
  }

  // The failures the facade's host and the meetings' app were told so far.
  std::size_t failuresTold() {
    std::size_t told = facade_.app().Errors().size() + app_.log().Count("OnMeetingAborted");
    for (const LogLine& line : facade_.app().Logs()) {
      if (line.level >= LogLevel_Error) ++told;
    }
    return told;
  }

  void meetingRound(std::size_t round) {
    facade_.Restart();
    ASSERT_TRUE(facade_.InitAndSignIn());
    const std::size_t told = failuresTold();
    std::shared_ptr<IMeeting> left = join(2 * round);
    std::shared_ptr<IMeeting> next = join(2 * round + 1);
    ASSERT_NE(left, nullptr);
    ASSERT_NE(next, nullptr);
    left->Leave();
    {
      // A breakout room looks its parent up by the recurring id.
      const auto parent =
          facade_.facade().GetMeeting(JexobaseTestHost::kUID, kRecurringID, MeetingType::MASTER);
      EXPECT_EQ(parent, std::static_pointer_cast<MeetingAdapter>(next)->GetMeeting());
      EXPECT_NO_THROW(parent->GetKeyedParticipants());
    }
    // Carried out by the facade's next Heartbeat, or by the host's last
    // release, whichever comes first.
    OnALibraryThread([&next] { next->Leave(); });
    releasing_.Release(std::move(left));
    releasing_.Release(std::move(next));
    // An instance the host makes and drops without joining it.
    std::shared_ptr<IMeeting> unjoined = create(2 * round + 2);
    EXPECT_NE(unjoined, nullptr);
    releasing_.Release(std::move(unjoined));
    EXPECT_TRUE(facade_.pump().PumpUntil([this] { return releasing_.AllReleased(); }));
    facade_.pump().Pump(3);
    held_.failures_told = failuresTold() - told;
  }

  // The facade's per-meeting entries, and the host calls of one idle turn
  // of its loop.
  void countFacade() {
    GlobalContext* user = facade_.facade().getUserGCtx(JexobaseTestHost::kUID);
    ASSERT_NE(user, nullptr);
    auto* adapter = static_cast<JexoAppAdapter*>(user->GetJa());
    held_.queued_marks = user->GetManager()->ShutdownMeetingCount();
    held_.adapter_marks = adapter->ShutdownMeetingCount();
    held_.retained_events = adapter->RetainedEventCount();
    held_.life_flags = user->GetManager()->MeetingLifeCount();
    held_.queued_owners = user->GetManager()->MeetingOwnerCount();
    held_.adapter_owners = adapter->MeetingOwnerCount();
    const std::size_t before = HostCallsOf(facade_.secrets(), facade_.web());
    facade_.pump().Pump(3);
    held_.idle_heartbeat_calls = HostCallsOf(facade_.secrets(), facade_.web()) - before;
  }

  void callRound(std::size_t round) {
    const std::string prefix = "call-" + std::to_string(round) + "-";
    const std::size_t before = HostCallsOf(phone_.secrets(), phone_.web());
    for (std::size_t i = 0; i < kDeclinedCalls; ++i) {
      phone_.phone().OnRecvUserMessage(prefix + std::to_string(i), EarlyKeyPackMessage());
      phone_.phone().EndCall(prefix + std::to_string(i));
      // The partner's pack sent again after the decline: late, not queued.
      phone_.phone().OnRecvUserMessage(prefix + std::to_string(i), EarlyKeyPackMessage());
    }
    held_.declined_call_calls = HostCallsOf(phone_.secrets(), phone_.web()) - before;
    EXPECT_EQ(phone_.runner().QueuedKeyPackCount(), 0U) << "a declined call's pack is kept";
    phone_.phone().OnRecvUserMessage(prefix + "unanswered", EarlyKeyPackMessage());
    clock_.Advance(phone::QueuedKeyPacks::kLifetime);
    phone_.Step();
    EXPECT_EQ(phone_.runner().QueuedKeyPackCount(), 0U);
    EXPECT_EQ(phone_.runner().EndedSessionCount(), 0U) << "ended sessions outlive their bound";
    phone_.phone().Uninit();
    ASSERT_TRUE(phone_.InitAndSignIn());
    held_.store_records = facade_.secrets().size() + phone_.secrets().size();
  }

  void runRounds(std::size_t from, std::size_t to) {
    for (std::size_t round = from; round < to; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_NO_FATAL_FAILURE(meetingRound(round));
      ASSERT_NO_FATAL_FAILURE(countFacade());
      ASSERT_NO_FATAL_FAILURE(callRound(round));
      if (round == 0) first_ = held_;
      EXPECT_EQ(held_, first_);
      EXPECT_EQ(held_.failures_told, 0U) << "a leave told the host of failures of its own doing";
      EXPECT_EQ(facade_.facade().MeetingCount(), 0U);
      EXPECT_EQ(Meeting::LiveCount(), meetings_);
      EXPECT_EQ(phone_.runner().QueuedKeyPackCount(), 0U);
      EXPECT_EQ(phone_.runner().EndedSessionCount(), 0U);
      EXPECT_EQ(ThreadCountOnceAtMost(threads_), threads_);
      EXPECT_LE(CountOnceAtMost(FrameObjectRecordCount, contexts_), contexts_);
    }
  }

  ManualClock clock_;
  PhoneKeyServer key_server_;
  PhoneTestHost phone_{key_server_.server, UserID("abc"), "phone-device-7"};
  JexobaseTestHost facade_;
  FakeMeetingApp app_;
  // Declared after what it releases into: it ends first.
  ReleasingHostThread releasing_;
  std::size_t threads_ = 0;
  std::size_t meetings_ = 0;
  std::size_t contexts_ = 0;
  Held held_{};
  // What the first round left.
  Held first_{};
};

TEST_F(SoakScenarioTest, EveryRoundGivesBackWhatItTook) {
  runRounds(0, kRounds);
  const std::size_t descriptors = OpenDescriptorCount();
  runRounds(kRounds, 5 * kRounds);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

}  // namespace
}  // namespace jexobase::testing
