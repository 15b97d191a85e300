// A follower whose host holds back the changes of "hb" and reads the store
// as it was gives up after a hundred seconds and tells its host. Its host
// then fails every read of "hb" while someone departs and the leader keys
// away from the departed. Once the host answers again the follower takes
// the leader's lists as any follower would, chain checked from the last
// one it took, and keys on with the leader; its host is told of the
// failure once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "api/participant_info.h"
#include "core/error_desc.h"
#include "core/protocol_constants.h"
#include "support/meeting_hostile_seat_fixture.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;
using testing::MeetingHostileSeatFixture;

// Past the hundred seconds of failures the follower gives up after.
constexpr std::chrono::seconds kPastTheGiveUp{180};

struct GivenUpRow {
  const char* name;
  bool ratchet;
  // The host names p2 leader while p1 has given up, and p0 leaves;
  // otherwise p0 leads throughout and p2 leaves.
  bool lead_moves;
  friend std::ostream& operator<<(std::ostream& os, GivenUpRow const& row) {
    return os << row.name;
  }
};

class MeetingGivenUpFollowerTest : public ::testing::TestWithParam<GivenUpRow>,
                                   public MeetingHostileSeatFixture {
 protected:
  std::size_t failuresTold(std::size_t i) {
    auto const errors = hub[i].HostErrors();
    return static_cast<std::size_t>(
        std::count_if(errors.begin(), errors.end(),
                      [](ErrorDesc const& e) { return e.get_error_code() == 7002; }));
  }
  bool listsKeyed(std::size_t i, std::size_t whom) {
    ParticipantInfo const info = hub[i].Adapter().GetParticipantInfo();
    return std::any_of(info.keyed.begin(), info.keyed.end(),
                       [&](auto const& user) { return user.get_participant() == hub[whom].me; });
  }
};

TEST_P(MeetingGivenUpFollowerTest, KeysOnWithTheLeaderOnceItsHostAnswersAgain) {
  GivenUpRow const& row = GetParam();
  ratchet = row.ratchet;
  ASSERT_NO_FATAL_FAILURE(start());
  testing::HubMeetingApp& host = hub[1].app;
  host.HoldEchoes(kMeetingValueHeartbeatKey);
  host.LagReads(kMeetingValueHeartbeatKey);
  ASSERT_TRUE(within(kPastTheGiveUp, [&] { return gaveUp(1); }));

  leaveHeartbeatReadsUnread(1, kForEver, failRead);
  host.CatchUpReads(kMeetingValueHeartbeatKey);
  std::size_t const leader = row.lead_moves ? 2 : 0;
  std::size_t const departing = row.lead_moves ? 0 : 2;
  if (row.lead_moves) {
    for (std::size_t i : {0u, 2u, 1u}) hub[i].Adapter().SetLeader(hub[2].me);
    ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(2); }));
  }
  std::vector<std::size_t> staying{0, 1, 2};
  staying.erase(std::find(staying.begin(), staying.end(), departing));
  std::uint32_t const held = leave(departing, staying);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return encrypting(leader) > held; }))
      << row.name << ": the leader encrypts with " << encrypting(leader);
  // Failing reads cost the follower nothing, however long they last.
  runFor(std::chrono::seconds(60), {});
  EXPECT_EQ(encrypting(1), held) << row.name;

  leaveHeartbeatReadsUnread(1, 0, {});
  host.ReleaseEchoes(kMeetingValueHeartbeatKey);
  EXPECT_TRUE(within(kKeyedWithin,
                     [&] {
                       return encrypting(1) == encrypting(leader) && encrypting(1) > held &&
                              !listsKeyed(1, departing) && listsKeyed(1, leader);
                     }))
      << row.name << ": the departed held " << held << "; the leader encrypts with "
      << encrypting(leader) << ", p1 with " << encrypting(1);
  EXPECT_EQ(failuresTold(1), 1u) << row.name;
  EXPECT_FALSE(holds(departing, encrypting(leader))) << row.name;
}

INSTANTIATE_TEST_SUITE_P(LongFailures, MeetingGivenUpFollowerTest,
                         ::testing::Values(GivenUpRow{"Ratcheting", true, false},
                                           GivenUpRow{"Legacy", false, false},
                                           GivenUpRow{"TheLeadMovesWhileGivenUp", true, true}),
                         [](::testing::TestParamInfo<GivenUpRow> const& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace jexobase
