// The lead moves from p0 to p1 and back, and on again, while p1's first
// heartbeat of its lead waits at the host: its write refused, lost, or its
// notice held back from p1. A departure comes in between. p1 may take the
// lead over from a list p0 went on from long before, and p0, leading again,
// goes on from p1's: a member that saw p0's newest list and none of p1's
// still takes p0's next one. Whoever took over from which list, the keying
// goes on: the members still in the meeting come to one key that the
// departed never held, and each takes the lists that follow, a newcomer's
// keying among them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "core/protocol_constants.h"
#include "meeting/case_and_scheme.h"
#include "support/fake_meeting_app.h"
#include "support/meeting_hostile_seat_fixture.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;
using testing::MeetingHostileSeatFixture;
using WriteFault = testing::FakeMeetingApp::WriteFault;

// A follower that takes each of the leader's lists applies the key made
// for a departure within three of its heartbeats.
constexpr std::chrono::seconds kThreeHeartbeats{30};

// What becomes of p1's first "hb" write as it leads.
enum class FirstWrite {
  // The store takes it, and p1's host holds back every notice of "hb" until
  // the lead has moved back and forth.
  kNoticeHeld,
  // The store refuses it.
  kRefused,
  // The store takes it and tells no one until the lead has moved on.
  kEchoWithheld,
};

struct BackAndForth {
  const char* name;
  FirstWrite first_write;
  // The leaders the hosts name in turn after p0's first lead.
  std::vector<std::size_t> leaders;
  // The departing member (p2, or p3 beside a deaf p2) leaves once the host
  // named this many of them.
  std::size_t departs_after;
  // How long the meeting's time runs on after each naming.
  std::chrono::seconds between;
  // How long p1's host, before the first move, holds back p0's lists and
  // fails p1's reads of "hb"; from the move on it answers them with the
  // list p1 held: p1 takes the lead over from a list p0 has gone on from.
  std::chrono::seconds p1_behind = std::chrono::seconds(0);
  // Whether p2's host, from the first move on, carries it no change of
  // "hb" and answers its reads with the list p0 signed last: p2 sees no
  // list of p1's lead.
  bool p2_deaf = false;
  friend std::ostream& operator<<(std::ostream& os, BackAndForth const& row) {
    return os << row.name;
  }
};

class MeetingLeadBackAndForthTest : public ::testing::TestWithParam<std::tuple<BackAndForth, bool>>,
                                    public MeetingHostileSeatFixture {
 protected:
  MeetingLeadBackAndForthTest() { ratchet = std::get<1>(GetParam()); }
  BackAndForth const& row() const { return std::get<0>(GetParam()); }

  // p1's first "hb" write as it leads meets the row's fault.
  void stageP1sFirstWrite() {
    auto const staged = std::make_shared<bool>(false);
    if (row().first_write == FirstWrite::kNoticeHeld) {
      hub[1].app.HoldEchoes(kMeetingValueHeartbeatKey);
      return;
    }
    WriteFault const fault = row().first_write == FirstWrite::kRefused ? WriteFault::kLoseWrite
                                                                       : WriteFault::kWithholdEcho;
    hub.SetWriteHook(
        [this, staged, fault](MeetingParticipant const& writer, std::string const& key) {
          if (*staged || writer != hub[1].me || key != kMeetingValueHeartbeatKey) return;
          *staged = true;
          hub.host.InjectFault(kMeetingValueHeartbeatKey, fault);
        });
  }
  void p1FallsBehind() {
    if (row().p1_behind.count() == 0) return;
    hub[1].app.HoldEchoes(kMeetingValueHeartbeatKey);
    hub[1].app.LagReads(kMeetingValueHeartbeatKey);
    failP1sReadsUntilNamed();
    runFor(row().p1_behind, {});
    p1_named_ = true;
  }
  // A failed read counts towards no give-up: p1 falls behind for longer
  // than a follower's give-up allows, and is still in the meeting.
  void failP1sReadsUntilNamed() {
    hub[1].app.BeforeNextRead(kMeetingValueHeartbeatKey, [this] {
      if (p1_named_) return;
      failP1sReadsUntilNamed();
      failRead();
    });
  }
  // Once every one of `hosts` encrypts with one key made after `held`: a
  // full rekey past it, which no step of `held` reaches.
  bool oneKeyPast(std::vector<std::size_t> const& hosts, std::uint32_t held) {
    if (ratchet) return rekeyedAway(hosts, held);
    std::uint32_t const generation = encrypting(hosts.front());
    return generation > held && std::all_of(hosts.begin(), hosts.end(), [&](std::size_t i) {
             return encrypting(i) == generation;
           });
  }
  void endTheStaging() {
    hub.SetWriteHook(nullptr);
    hub[1].app.CatchUpReads(kMeetingValueHeartbeatKey);
    hub[1].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
    hub.host.ReleaseWithheldEchoes();
  }

  std::atomic<bool> p1_named_{false};
};

// Sound: the members that stay end on one key of a full rekey past every
// key the departed held, within the bound, and none gives up; a newcomer
// joining after, when the hub has a seat for it, is keyed by all of them
// and keys with them: none refuses the lists that follow.
TEST_P(MeetingLeadBackAndForthTest, KeyingGoesOnAndEveryMemberTakesTheLaterLists) {
  ASSERT_NO_FATAL_FAILURE(start());
  // p2 stays when its host is deaf to "hb", and p3, keyed from the start,
  // departs instead.
  std::size_t const departing = row().p2_deaf ? 3 : 2;
  std::vector<std::size_t> staying = {0, 1};
  if (row().p2_deaf) {
    staying.push_back(2);
    enter(3, 0);
    ASSERT_TRUE(within(kKeyedWithin, [&] { return keyed({0, 1, 2, 3}, {0, 1, 2, 3}); }));
  }
  std::uint32_t const held = hub[departing].Adapter().GetLatestMeetingKeyGeneration().get_result();
  ASSERT_NO_FATAL_FAILURE(p1FallsBehind());
  stageP1sFirstWrite();
  if (row().p2_deaf) {
    hub[2].app.LoseEchoesUntilStopped(kMeetingValueHeartbeatKey);
    hub[2].app.LagReads(kMeetingValueHeartbeatKey);
  }
  std::size_t named = 0;
  std::size_t leader = 0;
  for (std::size_t next : row().leaders) {
    for (std::size_t i : staying) hub[i].Adapter().SetLeader(hub[next].me);
    if (named < row().departs_after) hub[departing].Adapter().SetLeader(hub[next].me);
    leader = next;
    ++named;
    if (named == row().departs_after) leave(departing, staying);
    runFor(row().between, {});
  }
  endTheStaging();
  if (row().p2_deaf) {
    hub[2].app.StopLosingEchoes(kMeetingValueHeartbeatKey);
    hub[2].app.CatchUpReads(kMeetingValueHeartbeatKey);
  }
  EXPECT_TRUE(within(kThreeHeartbeats, [&] { return oneKeyPast(staying, held); }))
      << "p" << departing << " held " << held << "; p0 encrypts with " << encrypting(0)
      << ", p1 with " << encrypting(1) << ", p2 with " << encrypting(2);
  for (std::size_t i : staying) EXPECT_FALSE(gaveUp(i)) << "participant " << i;
  if (departing == 3) return;
  enter(3, leader);
  EXPECT_TRUE(within(kKeyedWithin,
                     [&] {
                       return keyed({0, 1, 3}, {0, 1, 3}) && oneKeyPast({0, 1, 3}, held);
                     }))
      << "p0 encrypts with " << encrypting(0) << ", p1 with " << encrypting(1) << ", p3 with "
      << encrypting(3);
  for (std::size_t i : {0u, 1u, 3u}) EXPECT_FALSE(gaveUp(i)) << "participant " << i;
}

using std::chrono_literals::operator""s;

INSTANTIATE_TEST_SUITE_P(
    Moves, MeetingLeadBackAndForthTest,
    ::testing::Combine(
        ::testing::Values(
            BackAndForth{"HeldThereAndBack", FirstWrite::kNoticeHeld, {1, 0}, 1, 3s},
            BackAndForth{"HeldBackAndForthTwice", FirstWrite::kNoticeHeld, {1, 0, 1, 0}, 2, 3s},
            BackAndForth{"HeldEndingAtP1", FirstWrite::kNoticeHeld, {1, 0, 1}, 2, 3s},
            BackAndForth{"RefusedThereAndBack", FirstWrite::kRefused, {1, 0}, 1, 3s},
            BackAndForth{"RefusedBackAndForthTwice", FirstWrite::kRefused, {1, 0, 1, 0}, 3, 3s},
            BackAndForth{
                "WithheldBackAndForthTwice", FirstWrite::kEchoWithheld, {1, 0, 1, 0}, 2, 3s},
            BackAndForth{
                "BehindBackAndForthTwice", FirstWrite::kNoticeHeld, {1, 0, 1, 0}, 2, 3s, 35s},
            BackAndForth{
                "BehindRefusedBackAndForthTwice", FirstWrite::kRefused, {1, 0, 1, 0}, 2, 3s, 35s},
            BackAndForth{
                "DeafBehindThereAndBack", FirstWrite::kNoticeHeld, {1, 0}, 1, 3s, 35s, true},
            BackAndForth{
                "DeafFarBehindThereAndBack", FirstWrite::kNoticeHeld, {1, 0}, 1, 3s, 200s, true},
            BackAndForth{"DeafFarBehindBackAndForthTwice",
                         FirstWrite::kNoticeHeld,
                         {1, 0, 1, 0},
                         2,
                         3s,
                         200s,
                         true}),
        ::testing::Bool()),
    testing::CaseAndScheme<::testing::TestParamInfo<MeetingLeadBackAndForthTest::ParamType>>);

}  // namespace
}  // namespace jexobase
