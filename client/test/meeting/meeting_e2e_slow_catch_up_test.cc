// A host holds the notices of the leader's lists back from a follower for a
// minute, then passes them on one every seven seconds, each less late than
// the one before. While the follower's reads of the store are current the
// hold costs it nothing: a quiet pass reads the leader's newest list from
// the store, and the notices passed on late are lists it passed already.
// When its reads of the store lag along with the notices, no list it can
// take reaches it for the whole catch-up: every one is more than the
// allowed difference later than the lists it took, and it gives up a
// hundred seconds after the last list it took, as it does when nothing comes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/protocol_constants.h"
#include "meeting/seated_meeting.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

constexpr std::chrono::seconds kHeld{60};
constexpr std::chrono::seconds kPassedOnEvery{7};
// The follower gives up once its failures have lasted this long.
constexpr std::chrono::seconds kGiveUp{100};

struct CatchUpRow {
  const char* name;
  bool reads_lag;
  // Every this often the host fails one of the follower's reads of "hb"
  // (never when zero): a failed read shows no silence, nor does it hide any.
  std::chrono::seconds fails_a_read_every{0};
};

class MeetingSlowCatchUpTest : public ::testing::TestWithParam<CatchUpRow>,
                               public testing::SeatedMeeting {
 protected:
  MeetingSlowCatchUpTest() : SeatedMeeting(2) {}

  bool gaveUp() {
    auto const errors = hub[1].HostErrors();
    return std::any_of(errors.begin(), errors.end(),
                       [](ErrorDesc const& e) { return e.get_error_code() == 7002; });
  }
};

TEST_P(MeetingSlowCatchUpTest, GivesUpOnlyWhenNoListItCanTakeComes) {
  CatchUpRow const& row = GetParam();
  enter(0);
  enter(1);
  ASSERT_TRUE(within(std::chrono::seconds(40), [&] { return hub.ShownKeyed({0, 1}, {0, 1}); }));
  testing::HubMeetingApp& host = hub[1].app;
  host.HoldEchoes(kMeetingValueHeartbeatKey);
  if (row.reads_lag) host.LagReads(kMeetingValueHeartbeatKey);
  std::int64_t const start = hub.clock.MonotonicTime();
  std::int64_t passed_on = 0;
  std::int64_t failed = 0;
  bool const gave_up = within(kHeld + kGiveUp + std::chrono::seconds(30), [&] {
    std::chrono::seconds const since(std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::nanoseconds(hub.clock.MonotonicTime() - start)));
    if (row.fails_a_read_every.count() != 0 && since / row.fails_a_read_every > failed) {
      failed = since / row.fails_a_read_every;
      host.BeforeNextRead(kMeetingValueHeartbeatKey,
                          [] { throw std::runtime_error("the host's store is unavailable"); });
    }
    std::int64_t const due = since < kHeld ? 0 : 1 + (since - kHeld) / kPassedOnEvery;
    if (due > passed_on) {
      host.ReleaseEchoes(kMeetingValueHeartbeatKey, 1);
      passed_on = due;
    }
    return gaveUp();
  });
  EXPECT_EQ(gave_up, row.reads_lag) << row.name;
  if (!row.reads_lag) {
    EXPECT_TRUE(hub.ShownKeyed({0, 1}, {0, 1}));
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, MeetingSlowCatchUpTest,
                         ::testing::Values(CatchUpRow{"Current", false},
                                           CatchUpRow{"LaggingWithTheNotices", true},
                                           CatchUpRow{"LaggingWithTheNoticesAndAReadFailedEvery"
                                                      "HalfMinute",
                                                      true, std::chrono::seconds(30)}),
                         [](::testing::TestParamInfo<CatchUpRow> const& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace jexobase
