// The test builds' box check hears a departure however the device learns of
// it: from its host's report, from the leader's verified list, from the
// predecessor's list a new leader takes over, or from a late list of the
// predecessor's. A box of a later key sealed for the departed (the hook
// checks one as the admission rules would never seal it) is then reported;
// a participant its host reports joining again may be keyed again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/protocol_constants.h"
#include "meeting/departure_box_check.h"
#include "meeting/meeting_adapter.h"
#include "support/check_failure.h"
#include "support/meeting_hostile_seat_fixture.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;
using testing::MeetingHostileSeatFixture;

// How p1, whose boxes are checked, learns that p2 left.
enum class HeardBy { kHost, kLeadersList, kPredecessorsList, kLateList, kHostThenARejoin };

struct HeardRow {
  const char* name;
  HeardBy by;
  bool reported;
  friend std::ostream& operator<<(std::ostream& os, HeardRow const& row) { return os << row.name; }
};

class MeetingHeardDepartureTest : public ::testing::TestWithParam<HeardRow>,
                                  public MeetingHostileSeatFixture {
 protected:
  ~MeetingHeardDepartureTest() override { DepartureBoxCheckHook::Disarm(); }

  bool listsP2Left(std::size_t i) {
    ParticipantInfo const info = hub[i].Adapter().GetParticipantInfo();
    auto const is_p2 = [&](auto const& user) { return user.get_participant() == hub[2].me; };
    return std::any_of(info.left.begin(), info.left.end(), is_p2) &&
           std::none_of(info.keyed.begin(), info.keyed.end(), is_p2);
  }
  // p1 leads from here on, and p3 joins: p1 steps past every key it held
  // to key p3, and every box of its lead is checked as one sealed for p2
  // too.
  void p1LeadsAndKeysANewcomer() {
    DepartureBoxCheckHook::SealAlsoFor(hub[2].me.ToMapKey());
    for (std::size_t i : {0u, 1u}) hub[i].Adapter().SetLeader(hub[1].me);
    ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1); }));
    std::uint32_t const held = hub[1].Adapter().GetLatestMeetingKeyGeneration().get_result();
    enter(3, 1);
    ASSERT_TRUE(within(
        kKeyedWithin,
        [&] {
          return keyed({0, 1, 3}, {0, 1, 3}) && encrypting(1) > held && holds(3, encrypting(1));
        }))
        << "p1 held " << held << ", encrypts with " << encrypting(1);
  }

  testing::KeptCheckFailures reports{"a departed participant was boxed a later key"};
};

TEST_P(MeetingHeardDepartureTest, ABoxOfALaterKeyForTheDepartedIsReported) {
  HeardRow const& row = GetParam();
  switch (row.by) {
    case HeardBy::kHost:
    case HeardBy::kHostThenARejoin:
      ASSERT_NO_FATAL_FAILURE(start());
      leave(2, {0, 1});
      ASSERT_TRUE(within(kKeyedWithin, [&] { return listsP2Left(1); }));
      if (row.by == HeardBy::kHostThenARejoin) hub[1].Adapter().OnParticipantJoin(hub[2].me);
      ASSERT_NO_FATAL_FAILURE(p1LeadsAndKeysANewcomer());
      break;
    case HeardBy::kLeadersList:
      // Only p0's host reports it: p1 has it from p0's list.
      ASSERT_NO_FATAL_FAILURE(start());
      leave(2, {0});
      ASSERT_TRUE(within(kKeyedWithin, [&] { return listsP2Left(1); }));
      ASSERT_NO_FATAL_FAILURE(p1LeadsAndKeysANewcomer());
      break;
    case HeardBy::kPredecessorsList: {
      // p1's host holds back p0's lists, and answers p1's own reads of the
      // store (a quiet pass, a look for a key's announcement) from its copy
      // of before the departure: p1 has it from the list it takes over,
      // once p0 stored it.
      ASSERT_NO_FATAL_FAILURE(startWithP1HoldingTheLists());
      hub[1].app.LagReads(kMeetingValueHeartbeatKey);
      std::uint32_t const listed = storedHeartbeat().data().version();
      leave(2, {0});
      ASSERT_TRUE(within(kKeyedWithin, [&] {
        return listsP2Left(0) && storedHeartbeatIsOf(0) &&
               storedHeartbeat().data().version() > listed;
      }));
      ASSERT_FALSE(listsP2Left(1));
      hub[1].app.CatchUpReads(kMeetingValueHeartbeatKey);
      ASSERT_NO_FATAL_FAILURE(p1LeadsAndKeysANewcomer());
      break;
    }
    case HeardBy::kLateList: {
      // The list p1 takes over keys p2; p0's later one, which lists it
      // gone, reaches p1 once it keyed its lead.
      std::uint32_t counter = 0;
      ASSERT_NO_FATAL_FAILURE(p1TakesOverTheListWrittenBack({}, {2}, counter));
      DepartureBoxCheckHook::SealAlsoFor(hub[2].me.ToMapKey());
      hub[1].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
      ASSERT_TRUE(
          within(kKeyedWithin, [&] { return holds(0, encrypting(1)) && !holds(2, encrypting(1)); }))
          << "p1 encrypts with " << encrypting(1);
      break;
    }
  }
  std::vector<std::string> const found = reports.failures();
  EXPECT_EQ(!found.empty(), row.reported) << (found.empty() ? "none" : found.front());
  for (std::string const& report : found) {
    EXPECT_NE(report.find(hub[2].me.ToMapKey().printf_short()), std::string::npos) << report;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, MeetingHeardDepartureTest,
    ::testing::Values(HeardRow{"ByTheHost", HeardBy::kHost, true},
                      HeardRow{"ByTheLeadersList", HeardBy::kLeadersList, true},
                      HeardRow{"ByThePredecessorsList", HeardBy::kPredecessorsList, true},
                      HeardRow{"ByALateList", HeardBy::kLateList, true},
                      HeardRow{"ByTheHostThenARejoin", HeardBy::kHostThenARejoin, false}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
