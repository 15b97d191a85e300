// A host that stays signed in for days and goes through the instances of a
// recurring meeting under one Init: however each instance ends, N and then
// 4N rounds leave the same meetings, listed meetings, task-queue and
// host-adapter entries and threads as the first round.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/i_meeting.h"
#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "facade/jexo_app_adapter.h"
#include "facade/jexobase.h"
#include "meeting/meeting.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "support/before_host_call.h"
#include "support/fake_meeting_app.h"
#include "support/jexobase_test_host.h"
#include "support/long_run_rounds.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

using testing::JexobaseTestHost;

const UserID& kAlice = JexobaseTestHost::kUID;

MeetingParticipant Me() {
  return MeetingParticipant(MeetingUserID(std::vector<std::uint8_t>{1}), 1,
                            JexobaseTestHost::kHardwareID, ParticipantProfile{"name", 0});
}

// How the host is done with one instance of the meeting.
struct InstanceEnd {
  const char* name;
  // `settle` turns the host's loop, so that a Join is under way.
  std::function<void(std::shared_ptr<IMeeting>&, const std::function<void()>& settle)> end;
};

void PrintTo(const InstanceEnd& row, std::ostream* out) { *out << row.name; }

class JexobaseMeetingRoundsTest : public ::testing::TestWithParam<InstanceEnd> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.InitAndSignIn());
    host.pump().Pump(5);
  }

  void round(std::size_t r) {
    const MeetingDesc desc{"weekly", "weekly-" + std::to_string(r), MeetingType::MASTER};
    auto made =
        host.jexobase().CreateMeeting(kAlice, JexobaseTestHost::kHardwareID, desc, &meeting_app);
    ASSERT_TRUE(made.is_result()) << made.get_error().printf();
    std::shared_ptr<IMeeting> meeting = made.get_result();
    GetParam().end(meeting, [this] { host.pump().Pump(3); });
    meeting.reset();
    host.pump().Pump(5);
  }

  struct Held {
    std::size_t live;
    std::size_t listed;
    std::size_t queued_marks;
    std::size_t adapter_marks;
    std::size_t retained_events;
    std::size_t life_flags;
    bool operator==(const Held&) const = default;
  };
  Held held() {
    GlobalContext* user = host.facade().getUserGCtx(kAlice);
    auto* ja = static_cast<JexoAppAdapter*>(user->GetJa());
    return {Meeting::LiveCount(),
            host.facade().MeetingCount(),
            user->GetManager()->ShutdownMeetingCount(),
            ja->ShutdownMeetingCount(),
            ja->RetainedEventCount(),
            user->GetManager()->MeetingLifeCount()};
  }

  JexobaseTestHost host;
  testing::FakeMeetingApp meeting_app;
};

TEST_P(JexobaseMeetingRoundsTest, NAnd4NInstancesUnderOneInitLeaveNothingBehind) {
  constexpr std::size_t kN = 3;
  ASSERT_NO_FATAL_FAILURE(round(0));
  const Held baseline = held();
  const std::size_t threads = testing::ThreadCount();
  testing::RunNThen4NRounds(
      kN, [&](std::size_t r) { round(r); },
      [&](std::size_t) {
        const Held now = held();
        EXPECT_EQ(now.live, baseline.live) << "meetings alive";
        EXPECT_EQ(now.listed, baseline.listed) << "meetings listed";
        EXPECT_EQ(now.queued_marks, baseline.queued_marks) << "task-queue shut-down marks";
        EXPECT_EQ(now.adapter_marks, baseline.adapter_marks) << "host-adapter shut-down marks";
        EXPECT_EQ(now.retained_events, baseline.retained_events) << "retained events";
        EXPECT_EQ(now.life_flags, baseline.life_flags) << "task-queue life flags";
        EXPECT_EQ(testing::ThreadCountOnceAtMost(threads), threads);
      });
}

INSTANTIATE_TEST_SUITE_P(
    Ends, JexobaseMeetingRoundsTest,
    ::testing::Values(InstanceEnd{"JoinedAndLeft",
                                  [](std::shared_ptr<IMeeting>& m, const auto& settle) {
                                    m->Join(Me());
                                    settle();
                                    m->Leave();
                                  }},
                      InstanceEnd{"LeftFromALibraryThread",
                                  [](std::shared_ptr<IMeeting>& m, const auto& settle) {
                                    m->Join(Me());
                                    settle();
                                    testing::OnALibraryThread([&m] { m->Leave(); });
                                  }},
                      InstanceEnd{"LeftOnAnotherHostThread",
                                  [](std::shared_ptr<IMeeting>& m, const auto& settle) {
                                    m->Join(Me());
                                    settle();
                                    std::thread([&m] { m->Leave(); }).join();
                                  }},
                      InstanceEnd{"LeftBeforeJoin",
                                  [](std::shared_ptr<IMeeting>& m, const auto&) { m->Leave(); }},
                      // The host let go of an instance it attends without leaving it.
                      InstanceEnd{"JoinedAndLetGo",
                                  [](std::shared_ptr<IMeeting>& m, const auto& settle) {
                                    m->Join(Me());
                                    settle();
                                  }},
                      // The host lets go of it on one of the library's threads.
                      InstanceEnd{"JoinedAndLetGoOnALibraryThread",
                                  [](std::shared_ptr<IMeeting>& m, const auto& settle) {
                                    m->Join(Me());
                                    settle();
                                    testing::OnALibraryThread([&m] { m.reset(); });
                                  }},
                      // The host looked at an instance it then did not attend, and let it go.
                      InstanceEnd{"DroppedWithoutJoinOrLeave",
                                  [](std::shared_ptr<IMeeting>&, const auto&) {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
