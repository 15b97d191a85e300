// What the host does on its threads while a new leader's take-over read of
// the stored "hb" waits for its answer: a departure reported, or the lead
// moved on again. The call returns while the read waits, and what it asks
// holds once the read is answered.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/participant_left_reason.h"
#include "core/protocol_constants.h"
#include "meeting/meeting_adapter.h"
#include "support/before_host_call.h"
#include "support/meeting_hostile_seat_fixture.h"
#include "support/patience.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;
using testing::MeetingHostileSeatFixture;

struct CallDuringTheRead {
  const char* name;
  // Whether a host thread other than p1's main one makes p1's call; the
  // others' hosts make theirs on the main thread, inside p1's read.
  bool on_another_thread;
  // The leader the host names next, if the lead moves on: p1 leads on
  // otherwise, and the host reports `gone` gone (Removed or Left): p3, or
  // p0, whose list the read takes over.
  std::size_t next_leader;
  ParticipantLeftReason reason;
  bool legacy = false;
  std::size_t gone = 3;
  friend std::ostream& operator<<(std::ostream& os, CallDuringTheRead const& row) {
    return os << row.name;
  }
};

constexpr std::size_t kP1LeadsOn = 1;

class MeetingTakeOverReadAlongsideTest : public ::testing::TestWithParam<CallDuringTheRead>,
                                         public MeetingHostileSeatFixture {
 protected:
  // p0 leads p0 to p3, all keyed. The host hands the lead to p1: p0, p2
  // and p3 hear of it first, then p1. Just before p1's take-over reads
  // "hb", p0 stores a list it signed in its lead (dated at the naming),
  // chained on its last, that kicks p2; then the host makes the row's call, and answers the read
  // once that call returned or waited its patience out.
  void handTheLeadToP1AndCallDuringItsRead() {
    ratchet = !GetParam().legacy;
    ASSERT_NO_FATAL_FAILURE(start());
    enter(3, 0);
    ASSERT_TRUE(within(kKeyedWithin, [&] { return keyed({0, 1, 2, 3}, {0, 1, 2, 3}); }));
    ASSERT_TRUE(within(kKeyedWithin, [&] { return verifiedStored(1); }));
    for (std::size_t i : {0u, 2u, 3u}) hub[i].Adapter().SetLeader(hub[1].me);
    ASSERT_TRUE(hub.Settle());
    std::int64_t const named = hub.clock.MonotonicTime();
    hub[1].Adapter().SetLeader(hub[1].me);
    hub[1].app.BeforeNextRead(kMeetingValueHeartbeatKey, [this, named] {
      storeP0sListAfterTheStored({0, 1, 3}, {2}, {}, named);
      callDuringTheRead();
      called_ = true;
    });
    ASSERT_TRUE(within(kKeyedWithin, [&] { return called_; }));
  }

  void callDuringTheRead() {
    CallDuringTheRead const& row = GetParam();
    std::function<void()> p1s_call;
    if (row.next_leader == kP1LeadsOn) {
      p1s_call = [this, row] { hub[1].Adapter().OnParticipantLeave(hub[row.gone].me, row.reason); };
      for (std::size_t i : {0u, 2u, 3u}) {
        if (i != row.gone) hub[i].Adapter().OnParticipantLeave(hub[row.gone].me, row.reason);
      }
      hub[row.gone].Adapter().Leave();
    } else {
      p1s_call = [this, row] { hub[1].Adapter().SetLeader(hub[row.next_leader].me); };
      for (std::size_t i : {0u, 2u, 3u}) hub[i].Adapter().SetLeader(hub[row.next_leader].me);
    }
    std::size_t const namings = namingsHeard(1);
    if (row.on_another_thread) {
      returned_ = testing::ReturnsOnAnotherThread(p1s_call, late_);
    } else {
      p1s_call();
      returned_ = true;
    }
    // The meeting's worker hands a naming on to the list: the read is
    // answered only once the list has it, as a host answering later would,
    // p1's host answering whatever else its meeting asks meanwhile.
    if (row.next_leader != kP1LeadsOn) awaitANamingPast(1, namings);
  }

  // Whether every one of `members` encrypts with one key `leader` made.
  bool keyedBy(std::size_t leader, std::vector<std::size_t> const& members) {
    std::uint32_t const generation = encrypting(leader);
    return storedHeartbeatIsOf(leader) &&
           std::all_of(members.begin(), members.end(),
                       [&](std::size_t m) { return encrypting(m) == generation; });
  }
  std::size_t heartbeatsWritten(std::size_t i) {
    auto const keys = hub[i].app.WrittenKeys();
    return static_cast<std::size_t>(
        std::count(keys.begin(), keys.end(), kMeetingValueHeartbeatKey));
  }

  bool called_ = false;
  bool returned_ = false;
  std::future<void> late_;
};

// Whoever leads once the read is answered keys no one p0's list kicked
// (p2), nor the one whose departure was reported; p1, whose lead ended while
// its read waited, publishes no list. With the lead moved on to p3, p0's
// list is the newest list of a lead: p1 signed none.
TEST_P(MeetingTakeOverReadAlongsideTest, WhatTheHostAskedDuringTheReadHoldsOnceItIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(handTheLeadToP1AndCallDuringItsRead());
  EXPECT_TRUE(returned_) << "p1's call waited for its take-over's read";
  std::size_t const leader = GetParam().next_leader;
  std::vector<std::size_t> members;
  for (std::size_t i : {0u, 1u, 3u}) {
    if (leader != kP1LeadsOn || i != GetParam().gone) members.push_back(i);
  }
  EXPECT_TRUE(within(kKeyedWithin, [&] { return keyedBy(leader, members); }))
      << "p" << leader << " encrypts with " << encrypting(leader);
  runFor(std::chrono::seconds(15), {});
  if (late_.valid()) late_.wait();
  // p0's library did not make the list the row signed for it: back in the
  // lead it keeps its own.
  if (leader != 0) {
    EXPECT_FALSE(holds(2, encrypting(leader)))
        << "p" << leader << " encrypts with " << encrypting(leader);
  }
  if (leader == kP1LeadsOn) {
    EXPECT_FALSE(holds(GetParam().gone, encrypting(1))) << "p1 encrypts with " << encrypting(1);
  } else {
    EXPECT_EQ(heartbeatsWritten(1), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, MeetingTakeOverReadAlongsideTest,
    ::testing::Values(
        CallDuringTheRead{"RemovedOnAnotherThread", true, kP1LeadsOn,
                          ParticipantLeftReason_Removed},
        CallDuringTheRead{"LeftOnAnotherThread", true, kP1LeadsOn, ParticipantLeftReason_Left},
        CallDuringTheRead{"LeftInsideTheRead", false, kP1LeadsOn, ParticipantLeftReason_Left},
        CallDuringTheRead{"ThePredecessorLeftOnAnotherThread", true, kP1LeadsOn,
                          ParticipantLeftReason_Left, false, 0},
        CallDuringTheRead{"LeadBackToP0OnAnotherThread", true, 0, ParticipantLeftReason_Left},
        CallDuringTheRead{"LeadOnToP3OnAnotherThread", true, 3, ParticipantLeftReason_Left},
        CallDuringTheRead{"LeadOnToP3InsideTheRead", false, 3, ParticipantLeftReason_Left},
        CallDuringTheRead{"LegacyRemovedOnAnotherThread", true, kP1LeadsOn,
                          ParticipantLeftReason_Removed, true},
        CallDuringTheRead{"LegacyLeadOnToP3OnAnotherThread", true, 3, ParticipantLeftReason_Left,
                          true}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
