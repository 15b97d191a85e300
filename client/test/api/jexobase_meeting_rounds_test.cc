// A host that stays signed in for days and goes through the instances of a
// recurring meeting under one Init: however each instance ends, N and then
// 4N rounds leave the same meetings, listed meetings, task-queue and
// host-adapter entries, threads, contexts and file descriptors as the first
// round, and no meeting object held.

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
#include "core/frame_object_check.h"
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

// One instance of the meeting, as a row sees it.
struct Instance {
  std::shared_ptr<IMeeting> meeting;
  // Turns the host's loop, so that a Join is under way.
  std::function<void()> settle;
  // Another meeting object of the same instance.
  std::function<std::shared_ptr<IMeeting>()> another;
  // The signed-in user's context.
  GlobalContext* user;
};

// How the host is done with one instance of the meeting.
struct InstanceEnd {
  const char* name;
  std::function<void(Instance&)> end;
};

// Joins the instance with its first object, then with another beside it;
// the other one.
std::shared_ptr<IMeeting> JoinedBeside(Instance& in) {
  in.meeting->Join(Me());
  in.settle();
  std::shared_ptr<IMeeting> newer = in.another();
  newer->Join(Me());
  in.settle();
  return newer;
}

void PrintTo(const InstanceEnd& row, std::ostream* out) { *out << row.name; }

class JexobaseMeetingRoundsTest : public ::testing::TestWithParam<InstanceEnd> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.InitAndSignIn());
    host.pump().Pump(5);
  }

  void round(std::size_t r) {
    const MeetingDesc desc{"weekly", "weekly-" + std::to_string(r), MeetingType::MASTER};
    const auto create = [&]() -> std::shared_ptr<IMeeting> {
      auto made =
          host.jexobase().CreateMeeting(kAlice, JexobaseTestHost::kHardwareID, desc, &meeting_app);
      if (!made.is_result()) {
        ADD_FAILURE() << made.get_error().printf();
        return nullptr;
      }
      return made.get_result();
    };
    Instance instance{create(), [this] { host.pump().Pump(3); }, create,
                      host.facade().getUserGCtx(kAlice)};
    ASSERT_NE(instance.meeting, nullptr);
    GetParam().end(instance);
    instance.meeting.reset();
    host.pump().Pump(5);
  }

  struct Held {
    std::size_t live;
    std::size_t listed;
    std::size_t queued_marks;
    std::size_t adapter_marks;
    std::size_t retained_events;
    std::size_t life_flags;
    std::size_t queued_owners;
    std::size_t adapter_owners;
    std::size_t made;
    std::size_t descriptors;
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
            user->GetManager()->MeetingLifeCount(),
            user->GetManager()->MeetingOwnerCount(),
            ja->MeetingOwnerCount(),
            user->GetManager()->MadeMeetingCount(),
            testing::OpenDescriptorCount()};
  }

  JexobaseTestHost host;
  testing::FakeMeetingApp meeting_app;
};

TEST_P(JexobaseMeetingRoundsTest, NAnd4NInstancesUnderOneInitLeaveNothingBehind) {
  constexpr std::size_t kN = 3;
  ASSERT_NO_FATAL_FAILURE(round(0));
  const Held baseline = held();
  const std::size_t threads = testing::ThreadCount();
  const std::size_t contexts = FrameObjectRecordCount();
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
        EXPECT_EQ(now.queued_owners, 0U) << "task-queue instance owners";
        EXPECT_EQ(now.adapter_owners, 0U) << "host-adapter instance owners";
        EXPECT_EQ(now.made, 0U) << "meeting objects the host still holds";
        EXPECT_EQ(now.descriptors, baseline.descriptors) << "file descriptors";
        EXPECT_EQ(testing::ThreadCountOnceAtMost(threads), threads);
        EXPECT_LE(testing::CountOnceAtMost(FrameObjectRecordCount, contexts), contexts)
            << "contexts naming an object";
      });
}

// One object attends the instance when a second object's Join fails part
// way, wherever it fails: the instance stays the first one's, so its Leave
// still shuts the instance down.
using JexobaseMeetingFailedJoinTest = JexobaseMeetingRoundsTest;

TEST_F(JexobaseMeetingFailedJoinTest, AFailedJoinBesideAnAttendingObjectLeavesItTheInstance) {
  const MeetingDesc desc{"weekly", "weekly-beside", MeetingType::MASTER};
  const auto create = [&] {
    return host.jexobase()
        .CreateMeeting(kAlice, JexobaseTestHost::kHardwareID, desc, &meeting_app)
        .get_result();
  };
  GlobalContext* const user = host.facade().getUserGCtx(kAlice);
  auto* const ja = static_cast<JexoAppAdapter*>(user->GetJa());
  const std::shared_ptr<IMeeting> attending = create();
  attending->Join(Me());
  host.pump().Pump(3);
  ASSERT_EQ(ja->MeetingOwnerCount(), 1U);

  const std::shared_ptr<IMeeting> failing = create();
  Manager* const manager = user->GetManager();
  user->setManager(nullptr);
  failing->Join(Me());
  user->setManager(manager);
  host.pump().Pump(3);
  EXPECT_EQ(ja->MeetingOwnerCount(), 1U) << "the attending object lost the instance";
  EXPECT_EQ(user->GetManager()->MeetingOwnerCount(), 1U);

  attending->Leave();
  host.pump().Pump(3);
  EXPECT_EQ(ja->MeetingOwnerCount(), 0U);
  EXPECT_EQ(user->GetManager()->MeetingOwnerCount(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, JexobaseMeetingRoundsTest,
    ::testing::Values(InstanceEnd{"JoinedAndLeft",
                                  [](Instance& in) {
                                    in.meeting->Join(Me());
                                    in.settle();
                                    in.meeting->Leave();
                                  }},
                      InstanceEnd{"LeftFromALibraryThread",
                                  [](Instance& in) {
                                    in.meeting->Join(Me());
                                    in.settle();
                                    testing::OnALibraryThread([&in] { in.meeting->Leave(); });
                                  }},
                      // ... and the instance joined again by another object on a
                      // second host thread, whose Join carries that Leave out first,
                      // then left there.
                      InstanceEnd{"LeftFromALibraryThreadJoinedAgainOnASecondHostThread",
                                  [](Instance& in) {
                                    in.meeting->Join(Me());
                                    in.settle();
                                    testing::OnALibraryThread([&in] { in.meeting->Leave(); });
                                    const std::shared_ptr<IMeeting> again = in.another();
                                    std::thread([&again] { again->Join(Me()); }).join();
                                    in.settle();
                                    std::thread([&again] { again->Leave(); }).join();
                                  }},
                      InstanceEnd{"LeftOnAnotherHostThread",
                                  [](Instance& in) {
                                    in.meeting->Join(Me());
                                    in.settle();
                                    std::thread([&in] { in.meeting->Leave(); }).join();
                                  }},
                      InstanceEnd{"LeftBeforeJoin", [](Instance& in) { in.meeting->Leave(); }},
                      // The host let go of an instance it attends without leaving it.
                      InstanceEnd{"JoinedAndLetGo",
                                  [](Instance& in) {
                                    in.meeting->Join(Me());
                                    in.settle();
                                  }},
                      // The host lets go of it on one of the library's threads.
                      InstanceEnd{"JoinedAndLetGoOnALibraryThread",
                                  [](Instance& in) {
                                    in.meeting->Join(Me());
                                    in.settle();
                                    testing::OnALibraryThread([&in] { in.meeting.reset(); });
                                  }},
                      // The host looked at an instance it then did not attend, and let it go.
                      InstanceEnd{"DroppedWithoutJoinOrLeave", [](Instance&) {}},
                      // A Join that fails once the host adapter has taken the instance
                      // for it (here: the task queue is missing).
                      InstanceEnd{"JoinFailedPartWay",
                                  [](Instance& in) {
                                    Manager* const manager = in.user->GetManager();
                                    in.user->setManager(nullptr);
                                    in.meeting->Join(Me());
                                    in.user->setManager(manager);
                                    in.settle();
                                  }},
                      // A second object joins the instance beside the first; the older
                      // leaves first.
                      InstanceEnd{"JoinedBesideAnotherObjectOlderLeftFirst",
                                  [](Instance& in) {
                                    const std::shared_ptr<IMeeting> newer = JoinedBeside(in);
                                    in.meeting->Leave();
                                    newer->Leave();
                                  }},
                      // ... the newer leaves first, and the older is let go of unleft.
                      InstanceEnd{"JoinedBesideAnotherObjectNewerLeftFirst",
                                  [](Instance& in) { JoinedBeside(in)->Leave(); }},
                      // A second host thread lets go of an object it joined and left.
                      InstanceEnd{"JoinedLeftAndLetGoOnASecondHostThread",
                                  [](Instance& in) {
                                    in.meeting->Join(Me());
                                    in.settle();
                                    in.meeting->Leave();
                                    in.settle();
                                    std::thread([&in] { in.meeting.reset(); }).join();
                                  }},
                      // ... of one it never joined.
                      InstanceEnd{"DroppedOnASecondHostThread",
                                  [](Instance& in) {
                                    std::thread([&in] { in.meeting.reset(); }).join();
                                  }},
                      // The app's two objects in turn: the first is joined, left and let
                      // go of on a second host thread while the second, made before that,
                      // joins and leaves on the host's own.
                      InstanceEnd{"OneAppsTwoObjectsInTurnTheFirstLetGoOnASecondHostThread",
                                  [](Instance& in) {
                                    in.meeting->Join(Me());
                                    in.settle();
                                    in.meeting->Leave();
                                    const std::shared_ptr<IMeeting> second = in.another();
                                    std::thread([&in] { in.meeting.reset(); }).join();
                                    second->Join(Me());
                                    in.settle();
                                    second->Leave();
                                  }},
                      // ... both joined beside each other, the newer let go of unleft on
                      // a second host thread, the older left on the host's own.
                      InstanceEnd{"JoinedBesideAnotherObjectNewerLetGoOnASecondHostThread",
                                  [](Instance& in) {
                                    std::shared_ptr<IMeeting> newer = JoinedBeside(in);
                                    std::thread([&newer] { newer.reset(); }).join();
                                    in.settle();
                                    in.meeting->Leave();
                                  }},
                      // ... the older let go of unleft on a second host thread while the
                      // host's own turns its loop, the newer left after.
                      InstanceEnd{"JoinedBesideAnotherObjectOlderLetGoDuringTheHostsLoop",
                                  [](Instance& in) {
                                    const std::shared_ptr<IMeeting> newer = JoinedBeside(in);
                                    std::thread releasing([&in] { in.meeting.reset(); });
                                    in.settle();
                                    releasing.join();
                                    in.settle();
                                    newer->Leave();
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
