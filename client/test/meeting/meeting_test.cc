#include "meeting/meeting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "api/meeting_option_type.h"
#include "client/meeting.pb.h"
#include "core/internal_error.h"
#include "core/protocol_constants.h"
#include "meeting/meeting_adapter.h"
#include "meeting/meeting_worker_probe.h"
#include "runtime/jexo_app_logger.h"
#include "support/internal_error_matchers.h"
#include "support/meeting_hub.h"
#include "support/recording_app_common.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using testing::CountMeetingLines;
using testing::DrainMeetingWorker;
using ::testing::HasSubstr;
using testing::HubParticipant;
using testing::MeetingHub;
using testing::MeetingLines;
using ::testing::Not;
using testing_util::ThrowsInternalError;

const auto kNotJoined = ThrowsInternalError<InternalError>(2, 186, "not joined");
const auto kOptionTooLate = ThrowsInternalError<InternalError>(
    1, 92,
    "MeetingOptionType_RATCHET must be set after JoinMeeting, and before the first call to "
    "SetLeader()");

bool hasLine(const HubParticipant& p, const std::string& function, const std::string& line) {
  const auto lines = MeetingLines(p, function);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

void drainWorker(MeetingHub& hub, HubParticipant& p) { ASSERT_TRUE(DrainMeetingWorker(hub, p)); }

class MeetingLifecycleTest : public ::testing::Test {
 protected:
  MeetingHub hub{2};
  HubParticipant& leader = hub[0];
  HubParticipant& follower = hub[1];
};

TEST_F(MeetingLifecycleTest, BeforeJoinOnlyGettersWork) {
  Meeting& meeting = *follower.meeting;
  meeting.SetLeader(follower.main, leader.me);
  EXPECT_TRUE(hasLine(follower, "SetLeader", "D haven't joined the meeting, abandoning"));
  EXPECT_THAT([&] { meeting.GetParticipantInfo(follower.main); }, kNotJoined);
  EXPECT_THAT([&] { meeting.GetKeyedParticipants(); }, kNotJoined);
  EXPECT_THAT([&] { meeting.SetMeetingOption(follower.main, MeetingOptionType_RATCHET, true); },
              kOptionTooLate);
  EXPECT_THAT([&] { meeting.GetLeaderSecurityCode(follower.main); },
              ThrowsInternalError<InternalError>(3002, 0, "leader is null"));
  meeting.Leave(follower.main);
  EXPECT_TRUE(hasLine(follower, "Leave", "I not joined, skipping"));
  EXPECT_EQ(meeting.GetMeetingDesc().meeting_uuid, hub.desc.meeting_uuid);
  EXPECT_NE(meeting.GetE2EEMeetingCrypto(), nullptr);
  hub.Heartbeat();
  // Nothing was posted: no key pack, no feature flags.
  EXPECT_TRUE(hub.host.Board().empty());
  EXPECT_FALSE(hub.host.Value(kMeetingValueFeatureFlags).has_value());
}

TEST_F(MeetingLifecycleTest, JoinTwiceOnlyLogs) {
  follower.meeting->Join(follower.main, follower.me);
  follower.meeting->Join(follower.main, follower.me);
  EXPECT_EQ(CountMeetingLines(follower, "Join", "I already joined, bailing"), 1u);
  EXPECT_EQ(CountMeetingLines(follower, "Join", "joining meeting: "), 1u);
}

TEST_F(MeetingLifecycleTest, LeaveTwiceAndJoinAfterLeave) {
  Meeting& meeting = *follower.meeting;
  meeting.Join(follower.main, follower.me);
  meeting.Leave(follower.main);
  meeting.Leave(follower.main);
  EXPECT_EQ(CountMeetingLines(follower, "Leave", "I not joined, skipping"), 1u);

  // A left meeting stays left: its components and threads are gone for good.
  meeting.Join(follower.main, follower.me);
  EXPECT_EQ(CountMeetingLines(follower, "Join", "E "), 1u);
  EXPECT_EQ(CountMeetingLines(follower, "Join", "joining meeting: "), 1u);
  EXPECT_THAT([&] { meeting.GetParticipantInfo(follower.main); }, kNotJoined);
  meeting.SetLeader(follower.main, leader.me);
  EXPECT_TRUE(hasLine(follower, "SetLeader", "D haven't joined the meeting, abandoning"));
}

// The last line the Meeting logged in `function`, whole.
std::string lastLine(const HubParticipant& p, const std::string& function) {
  std::string last;
  for (const auto& entry : p.user.logger.entries()) {
    if (entry.line.rfind("Meeting::" + function + ":", 0) == 0) last = entry.line;
  }
  return last;
}

TEST_F(MeetingLifecycleTest, TheLabelNamesTheOwnParticipantWhileJoined) {
  Meeting& meeting = *follower.meeting;
  const std::string meeting_only = "(" + hub.desc.printf_short() + ")]";
  const std::string with_me =
      "(" + hub.desc.printf_short() + "," + follower.me.printf_short() + ")]";
  meeting.SetLeader(follower.main, leader.me);
  EXPECT_THAT(lastLine(follower, "SetLeader"), ::testing::EndsWith(meeting_only));
  meeting.Join(follower.main, follower.me);
  meeting.Join(follower.main, follower.me);
  EXPECT_THAT(lastLine(follower, "Join"), ::testing::EndsWith(with_me));
  meeting.Leave(follower.main);
  meeting.Leave(follower.main);
  EXPECT_THAT(lastLine(follower, "Leave"), ::testing::EndsWith(meeting_only));
}

TEST_F(MeetingLifecycleTest, OptionAllowedOnlyBetweenJoinAndFirstLeader) {
  Meeting& meeting = *follower.meeting;
  meeting.Join(follower.main, follower.me);
  meeting.SetMeetingOption(follower.main, MeetingOptionType_RATCHET, true);
  meeting.SetLeader(follower.main, leader.me);
  // Even the value already set is refused once a leader is known.
  EXPECT_THAT([&] { meeting.SetMeetingOption(follower.main, MeetingOptionType_RATCHET, true); },
              kOptionTooLate);
  EXPECT_THAT(MeetingLines(follower, "SetMeetingOption"),
              Contains(HasSubstr("E MeetingOptionType")));
}

// On the host's thread a refused option's line reaches the host at once,
// and the host may call back in from it: it comes with no lock held (the
// test build's check fails the test otherwise).
TEST_F(MeetingLifecycleTest, ARefusedOptionsLineReachesTheHostWithNoLockHeld) {
  JexoAppLogger host_logger(&follower.manager);
  Meeting& meeting = *follower.meeting;
  // Nothing else logs through the meeting before it is joined.
  meeting.SetLogger(&host_logger);
  EXPECT_THAT([&] { meeting.SetMeetingOption(follower.main, MeetingOptionType_RATCHET, true); },
              kOptionTooLate);
  meeting.SetLogger(&follower.user.logger);
  std::size_t refusals = 0;
  for (const testing::LogLine& line : follower.jexo_app.Logs()) {
    if (line.line.find("MeetingOptionType_RATCHET must be set") != std::string::npos) ++refusals;
  }
  EXPECT_EQ(refusals, 1u);
}

TEST_F(MeetingLifecycleTest, SameLeaderTwiceQueuesNothingMore) {
  hub.JoinAll();
  hub.SetLeaderAll(0);
  hub.SetLeaderAll(0);
  EXPECT_TRUE(hasLine(leader, "doSetLeader", "D we are already leader, abandoning"));
  EXPECT_TRUE(hasLine(follower, "doSetLeader", "D leader unchanged, abandonining"));
  for (HubParticipant* p : {&leader, &follower}) {
    EXPECT_EQ(CountMeetingLines(*p, "doSetLeader", "finished posting PKP"), 1u);
    EXPECT_EQ(CountMeetingLines(*p, "doSetLeader", "finished setting up rekey_ctl_"), 1u);
    drainWorker(hub, *p);
    EXPECT_EQ(CountMeetingLines(*p, "prepareFeatureFlags", "preparing feature flags"), 1u);
  }
}

TEST_F(MeetingLifecycleTest, LaterLeaderChangeDoesNotPostTheKeyPackAgain) {
  hub.JoinAll();
  hub.SetLeaderAll(0);
  hub.SetLeaderAll(1);
  EXPECT_EQ(CountMeetingLines(follower, "doSetLeader", "finished posting PKP"), 1u);
  EXPECT_EQ(CountMeetingLines(follower, "doSetLeader", "already posted PKP"), 1u);
}

TEST_F(MeetingLifecycleTest, FollowerWaitsForTheLeadersFeatureFlags) {
  constexpr const char* kWaitsForTheLeadersScheme =
      "I no value the leader signed shows the meeting's scheme yet; skipping FF for now";
  follower.Adapter().Join(follower.me);
  follower.Adapter().SetLeader(leader.me);
  ASSERT_TRUE(hub.PumpUntil([&] {
    return hasLine(follower, "exchangeFeatureFlagsOnce", kWaitsForTheLeadersScheme);
  }));
  EXPECT_FALSE(hub.host.Value(kMeetingValueFeatureFlags).has_value());

  // The leader writes its own flags on its first set-up. They differ from
  // the follower's, whose host left the ratchet off: the follower adopts
  // them once the leader's keying shows them.
  leader.Adapter().Join(leader.me);
  leader.Adapter().SetOption(MeetingOptionType_RATCHET, true);
  leader.Adapter().SetLeader(leader.me);
  ASSERT_TRUE(hub.PumpWithClockUntil([&] {
    return hasLine(follower, "exchangeFeatureFlagsOnce",
                   "I settled the scheme the leader's signed values show: ratchet=true");
  }));
  client::FeatureFlags stored;
  const auto value = hub.host.Value(kMeetingValueFeatureFlags);
  ASSERT_TRUE(value.has_value());
  ASSERT_TRUE(stored.ParseFromString(std::string(value->begin() + 1, value->end())));
  EXPECT_TRUE(stored.flags().at("ratchet"));
}

class MeetingSideRoomTest : public ::testing::TestWithParam<MeetingType> {};

TEST_P(MeetingSideRoomTest, NeverReadsTheStoredFlags) {
  MeetingDesc desc = MeetingHub::DefaultDesc();
  desc.type = GetParam();
  MeetingHub hub{2, desc};
  hub.JoinAll();
  hub.SetRatchetAll(true);
  hub.SetLeaderAll(0);
  drainWorker(hub, hub[0]);
  drainWorker(hub, hub[1]);
  hub.StoreValue(kMeetingValueFeatureFlags, MeetingHub::Versioned(1, {}));
  drainWorker(hub, hub[1]);
  for (const auto& read : hub.host.log().Calls("GetMeetingValue")) {
    EXPECT_THAT(read.ids, Not(Contains(kMeetingValueFeatureFlags)));
  }
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_THAT(MeetingLines(hub[i], "exchangeFeatureFlagsOnce"),
                Not(Contains(HasSubstr("feature"))));
  }
}

INSTANTIATE_TEST_SUITE_P(BreakoutAndGreenRooms, MeetingSideRoomTest,
                         ::testing::Values(MeetingType::BOROOM, MeetingType::GREENROOM));

TEST_F(MeetingLifecycleTest, HeartbeatFailureAndRejectionsReachTheHost) {
  hub.JoinAll();
  Meeting& meeting = *follower.meeting;
  meeting.OnHeartbeatFailure(follower.main, "missed heartbeat", {});
  meeting.OnParticipantRejected(follower.main, leader.me);
  meeting.OnParticipantRejected(follower.main, follower.me);
  hub.Heartbeat();
  const auto errors = follower.HostErrors();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].get_error_code(), 7002);
  EXPECT_EQ(errors[0].get_error_msg(), "missed heartbeat");
  EXPECT_EQ(errors[1].get_error_code(), 7004);
  EXPECT_EQ(errors[1].get_error_msg(), "participant rejected from joining meeting");
  EXPECT_EQ(errors[2].get_error_code(), 1);
  EXPECT_EQ(errors[2].get_error_msg(),
            "we have been previously kicked from this meeting, unable to rejoin");
  // Only the other participant is named to the host.
  EXPECT_EQ(follower.app.log().Count("OnParticipantRejected"), 1u);
  EXPECT_TRUE(hasLine(follower, "OnParticipantRejected",
                      "E we are rejecting ourselves, generating a permanent error"));
}

// The threads a meeting starts end with Leave; the count is read from the
// kernel so that no thread can hide.
TEST_F(MeetingLifecycleTest, LeaveEndsEveryThread) {
  const std::size_t before = testing::ThreadCount();
  hub.JoinAll();
  hub.SetLeaderAll(0);
  drainWorker(hub, leader);
  drainWorker(hub, follower);
  EXPECT_GT(testing::ThreadCount(), before);
  for (std::size_t i = 0; i < hub.size(); ++i) hub[i].meeting->Leave(hub[i].main);
  EXPECT_EQ(testing::ThreadCount(), before);
}

}  // namespace
}  // namespace jexobase
