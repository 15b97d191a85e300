// A leader that steps its key for a newcomer, loses the lead before its
// followers heard a list naming the step, and leads again: it encrypts with
// a key its own list names, not with the step its followers hold only as
// one no list names yet.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/protocol_constants.h"
#include "meeting/lead_move_fixture.h"
#include "meeting/mkc.h"
#include "support/hub_logs_on_failure.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;

// How long the returning leader's own full key waits: its host fails the
// pass's read of p1's challenge once, or every time.
struct ReturningLead {
  const char* name;
  // Whether p2 leaves while p1 leads: the list p0 takes over then waits,
  // with the departure, for p0's own full key.
  bool departure_waits;
  bool host_fails_the_pass;
};

class MeetingReturningLeaderKeyTest : public testing::MeetingLeadMoveFixture,
                                      public ::testing::WithParamInterface<ReturningLead> {};

TEST_P(MeetingReturningLeaderKeyTest, EncryptsOnlyWithAKeyItsListNames) {
  const testing::HubLogsOnFailure logs_on_failure{hub};
  // Nobody, p0 included, hears or reads p0's lists from here on: p1 and p2
  // hold p0's step only as one no list names, and no list of p0's that
  // p0 verified names it either.
  for (std::size_t i : {0, 1, 2}) {
    hub[i].app.LoseEchoesUntilStopped(kMeetingValueHeartbeatKey);
    hub[i].app.LagReads(kMeetingValueHeartbeatKey);
  }
  hub[1].app.KeepWrites(kMeetingValueHeartbeatKey);
  const std::uint32_t full = encrypting(0);
  enter(3);
  hub[3].Adapter().SetLeader(hub[0].me);
  for (std::size_t i : {0, 1, 2}) hub[i].Adapter().OnParticipantJoin(hub[3].me);
  ASSERT_TRUE(hub.PumpWithClockUntil([&] { return encrypting(0) > full; }, kKeyedWithin))
      << "p0 made no step for p3";
  const std::uint32_t step = encrypting(0);
  ASSERT_TRUE(hub.Settle());

  // p1 leads, and the lead comes back before p1 made any key.
  holdP1sNextPass();
  leadTo(1, {0, 1, 2, 3});
  ASSERT_TRUE(hub.PumpUntil([&] {
    return p1sPassWaits() && !hub[1].app.KeptWrites(kMeetingValueHeartbeatKey).empty();
  })) << "p1 never began its pass or published no list";
  for (std::size_t i : {0, 1, 2}) {
    hub[i].app.StopLosingEchoes(kMeetingValueHeartbeatKey);
    hub[i].app.CatchUpReads(kMeetingValueHeartbeatKey);
  }
  ASSERT_TRUE(hub.Settle());
  std::function<void()> fail = [&] {
    if (GetParam().host_fails_the_pass) {
      hub[0].app.BeforeNextRead(MeetingKeyChallenger::mvkey(hub[1].me), fail);
    }
    throw std::runtime_error("the host failed the read");
  };
  hub[0].app.BeforeNextRead(MeetingKeyChallenger::mvkey(hub[1].me), fail);
  std::vector<std::size_t> stay = {0, 1, 2, 3};
  if (GetParam().departure_waits) {
    leave(2, {0, 1, 3});
    stay = {0, 1, 3};
  }
  leadTo(0, stay);
  letP1sPassGoOn();
  ASSERT_TRUE(hub.Settle());
  hub.clock.Advance(std::chrono::seconds(20));
  ASSERT_TRUE(hub.Settle());
  // p1 was keyed under every list p0 took over.
  EXPECT_EQ(encrypting(1), encrypting(0)) << "p0 stepped to " << step << keysHeld(stay, 0);
  if (GetParam().host_fails_the_pass) return;
  EXPECT_TRUE(hub.PumpWithClockUntil([&] { return sameKey(stay, 0); }, kKeyedWithin))
      << keysHeld(stay, 0);
}

INSTANTIATE_TEST_SUITE_P(Passes, MeetingReturningLeaderKeyTest,
                         ::testing::Values(ReturningLead{"TheHostFailsItsFullKey", false, true},
                                           ReturningLead{"ADepartureWaits", true, false},
                                           ReturningLead{"ADepartureWaitsAndTheHostFailsItsFullKey",
                                                         true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
