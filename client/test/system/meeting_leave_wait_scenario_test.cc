// A meeting's Leave on one host thread waits, within its bound, for a call
// into the meeting's app under way on another: a call that holds on past
// the bound (it waits for the leaving thread) is left to finish, and the
// host hears of it at the Error level, so that a host that froze in its own
// callback learns why its Leave took the bound.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/host_gate.h"
#include "runtime/shutdown_meetings.h"
#include "support/before_host_call.h"
#include "support/facade_hub_participant.h"
#include "support/heartbeat_pump.h"
#include "support/manual_clock.h"
#include "support/meeting_hub.h"

namespace jexobase::testing {
namespace {

// Puts the bound of a leave's wait for the calls elsewhere on `clock` for
// as long as it lives.
class CallsElsewhereOn {
 public:
  explicit CallsElsewhereOn(ManualClock& clock) {
    ShutdownMeetings::SetCallsElsewhereClockForTests(&clock);
  }
  ~CallsElsewhereOn() { ShutdownMeetings::SetCallsElsewhereClockForTests(nullptr); }
  CallsElsewhereOn(const CallsElsewhereOn&) = delete;
  CallsElsewhereOn& operator=(const CallsElsewhereOn&) = delete;
};

template <typename T>
bool Ready(const std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The meeting's own host calls, each made from a task on the host's thread,
// hold on past the bound of a Leave asked beside them: the Leave returns
// once the bound ran out on its clock, before the call does, and says so.
TEST(MeetingLeaveWaitScenarioTest, ALeaveThatLeavesACallElsewhereRunningSaysSoAtTheErrorLevel) {
  for (const char* op : {"OnMeetingKeyReady", "OnKeyRotation"}) {
    SCOPED_TRACE(op);
    // Before the hub: it outlives every thread that waits on it.
    ManualClock bound;
    const CallsElsewhereOn on_the_bound(bound);
    MeetingHub hub{0};
    FacadeHubParticipant p(hub, 0, UserID("user-a"));
    ASSERT_NO_FATAL_FAILURE(p.Start());
    bool left_during_the_call = false;
    p.app.log().ReenterAt(op, [&] {
      std::future<void> leave = AlongsideOnAnotherThread([&] { p.meeting().Leave(); });
      // Held until the Leave returned: its wait for this call must run out.
      while (bound.waiters() == 0 && !Ready(leave)) std::this_thread::yield();
      bound.Advance(HostGate::kCloseWait);
      leave.get();
      left_during_the_call = true;
    });
    p.meeting().Join(p.app.me);
    p.meeting().SetLeader(p.app.me);
    HeartbeatPump pump([&] {
      if (!left_during_the_call) p.Heartbeat();
    });
    ASSERT_TRUE(pump.PumpWithClocksUntil([&] { return p.app.log().Reentered(); },
                                         {&hub.clock, &p.clock}))
        << "no " << op << " came";
    EXPECT_TRUE(left_during_the_call);
    p.host.pump().Pump(3);
    std::vector<std::string> errors;
    for (const std::string& line : p.host.Lines("Meeting", "Leave")) {
      if (line.rfind("E ", 0) == 0) errors.push_back(line);
    }
    EXPECT_THAT(errors, ::testing::ElementsAre(::testing::HasSubstr(
                            "a call into the meeting's app on another thread did not end within "
                            "500 ms; it is left to finish")));
  }
}

}  // namespace
}  // namespace jexobase::testing
