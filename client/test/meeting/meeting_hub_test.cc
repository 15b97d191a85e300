/*
 * Pins down how the simulated host behaves for the meeting tests: when posts and value changes
 * reach a participant, how deliveries are lost or repeated, and what the shared store keeps.
 * Whatever a participant's app or the hub itself sends waits for each recipient until that
 * recipient's heartbeat hands it to the adapter. The tests read the deliveries back from the
 * adapter's log, so they depend on the wording of its lines. Only the settling test joins a
 * meeting; the others use plain items and values.
 */
#include "support/meeting_hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/meeting_option_type.h"
#include "core/protocol_constants.h"
#include "meeting/meeting_adapter.h"
#include "support/logged_messages.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// What participant i's adapter was handed, in order: "post <category>" or
// "value <key>".
std::vector<std::string> handedTo(testing::MeetingHub& hub, std::size_t i) {
  std::vector<std::string> out;
  for (auto const& entry : hub[i].user.logger.entries()) {
    if (entry.line.find("MeetingAdapter::OnBulletinBoardPost:") != std::string::npos) {
      // 10 is the length of "category: ", and the category ends at the next space, so "category:
      // mk " gives "post mk". Below, "key: " takes 5 and the key ends at a comma. Both rely on the
      // label being in the line.
      auto const at = entry.line.find("category: ") + 10;
      out.push_back("post " + entry.line.substr(at, entry.line.find(' ', at) - at));
    }
    if (entry.line.find("MeetingAdapter::OnMeetingValueChanged:") != std::string::npos) {
      auto const at = entry.line.find("key: ") + 5;
      out.push_back("value " + entry.line.substr(at, entry.line.find(',', at) - at));
    }
  }
  return out;
}

class MeetingHubTest : public ::testing::Test {
 protected:
  // The author is p0 whoever sends the item, and the payload is fixed, as the tests tell items
  // apart by category.
  BulletinBoardItem item(std::string const& category) {
    return BulletinBoardItem(hub[0].me, category, {1, 8, 1});
  }
  testing::MeetingHub hub{3};
};

TEST_F(MeetingHubTest, CarriesEachThingAtTheRecipientsNextHeartbeat) {
  hub[0].app.PostToBoard(item("mk"));
  hub[1].app.PostToUser(item("mr"), hub[2].me);
  hub[2].app.SetMeetingValue("mkg", {1, 8, 1});
  for (std::size_t i = 0; i < hub.size(); ++i) EXPECT_THAT(handedTo(hub, i), IsEmpty());

  // Only p1 beats: it gets the board post and the value, but not the item meant for p2, and p0's
  // deliveries keep waiting.
  hub[1].Heartbeat();
  EXPECT_THAT(handedTo(hub, 0), IsEmpty());
  EXPECT_THAT(handedTo(hub, 1), ElementsAre("post mk", "value mkg"));
  hub.Heartbeat();
  // Senders get their own things back too: p0 its board post, p2 its value.
  EXPECT_THAT(handedTo(hub, 0), ElementsAre("post mk", "value mkg"));
  EXPECT_THAT(handedTo(hub, 2), ElementsAre("post mk", "post mr", "value mkg"));
  EXPECT_THAT(hub.host.Board(), SizeIs(1));
  EXPECT_EQ(hub.host.Value("mkg"), (std::vector<std::uint8_t>{1, 8, 1}));
}

TEST_F(MeetingHubTest, LossKnobsTakeOnlyTheirRecipientsDeliveries) {
  hub[1].app.LosePosts("mk");
  hub[2].app.LoseEchoes("hb");
  hub.Broadcast(item("mk"));
  // The second, equal post shows that the knob is used up by one delivery: p1 loses one of the
  // two.
  hub.Broadcast(item("mk"));
  hub.StoreValue("hb", {1, 2});
  hub.Heartbeat();
  EXPECT_THAT(handedTo(hub, 0), ElementsAre("post mk", "post mk", "value hb"));
  EXPECT_THAT(handedTo(hub, 1), ElementsAre("post mk", "value hb"));
  EXPECT_THAT(handedTo(hub, 2), ElementsAre("post mk", "post mk"));
}

TEST_F(MeetingHubTest, ARepeatKnobCarriesItsRecipientsNextChangesTwice) {
  hub[1].app.RepeatEchoes("hb");
  hub.StoreValue("hb", {1, 2});
  hub.StoreValue("hb", {1, 3});
  hub.StoreValue("mkg", {1, 4});
  hub.Heartbeat();
  EXPECT_THAT(handedTo(hub, 0), ElementsAre("value hb", "value hb", "value mkg"));
  // Two changes of "hb" arrive as three, not four, so one call of the knob repeats a single
  // change, and "mkg" is untouched.
  EXPECT_THAT(handedTo(hub, 1), ElementsAre("value hb", "value hb", "value hb", "value mkg"));
}

TEST_F(MeetingHubTest, StoreFaultsAndRolesAreTheSharedHosts) {
  hub.host.InjectFault(kMeetingValueHeartbeatKey,
                       testing::FakeMeetingApp::WriteFault::kRefuseCompareAndSet);
  hub[0].app.SetMeetingValue(kMeetingValueHeartbeatKey, {1, 1});
  // The expected value {1, 1} matches what is stored, so without the fault this write would
  // succeed. The write above names no expected value and is not refused.
  hub[0].app.SetMeetingValue(kMeetingValueHeartbeatKey, {1, 2}, {1, 1});
  EXPECT_EQ(hub[1].app.GetMeetingValue(kMeetingValueHeartbeatKey),
            (std::vector<std::uint8_t>{1, 1}));

  ParticipantRoles host_role;
  host_role.SetHost();
  hub.SetRoles(1, host_role);
  EXPECT_TRUE(hub[0].app.GetParticipantRoles(hub[1].me).IsHost());
  // p0 was given no role, so it reads as unknown, not as a plain participant.
  EXPECT_TRUE(hub[2].app.GetParticipantRoles(hub[0].me).IsUnknown());
  EXPECT_EQ(hub.IndexOf(hub[2].me), 2u);
}

TEST_F(MeetingHubTest, KeepsWhoWroteAndDeletedWhatAndReportsChangesWithoutStoring) {
  hub[0].app.SetMeetingValue("lpl_a", {1, 1});
  hub[1].app.SetMeetingValue("hb", {1, 2});
  hub[1].app.DeleteMeetingValues({"lpl_a"});
  // A deletion by the hub is nobody's: p1's deleted keys below list only "lpl_a", which p0 had
  // written.
  hub.DeleteValue("hb");
  EXPECT_THAT(hub[0].app.WrittenKeys(), ElementsAre("lpl_a"));
  EXPECT_THAT(hub[1].app.WrittenKeys(), ElementsAre("hb"));
  EXPECT_THAT(hub[1].app.DeletedKeys(), ElementsAre("lpl_a"));
  EXPECT_THAT(hub[2].app.WrittenKeys(), IsEmpty());
  EXPECT_FALSE(hub.host.Value("lpl_a").has_value());
  EXPECT_FALSE(hub.host.Value("hb").has_value());

  hub.ReportValueChange("mkg", {1, 9});
  hub.Heartbeat();
  // The two deletions hand over nothing, while the changes queued before them still arrive
  // although their values are gone.
  EXPECT_THAT(handedTo(hub, 2), ElementsAre("value lpl_a", "value hb", "value mkg"));
  EXPECT_FALSE(hub.host.Value("mkg").has_value());
}

TEST_F(MeetingHubTest, PumpingWithTheClockMovesItASecondAtATime) {
  std::int64_t const start = hub.clock.UTCnow();
  EXPECT_TRUE(hub.PumpWithClockUntil(
      [&] { return hub.clock.UTCnow() - start >= 3 * 1'000'000'000LL; }, std::chrono::seconds(10)));
  // Exact equality holds because one-second steps land on 3 s; steps of 2 s would stop at 4 s.
  EXPECT_EQ(hub.clock.UTCnow() - start, 3 * 1'000'000'000LL);
}

// Each call's work settled before the next: every join, every ratchet
// option, then the followers' leader, then the leader's own, which finds
// every follower's key pack on its first pass. A settling that stopped while
// a thread still had work for the host (an answer on its way, a write not
// yet echoed) leaves someone unkeyed, or something for the next Heartbeat.
TEST_F(MeetingHubTest, SettlingLeavesNothingForTheNextHeartbeat) {
  std::vector<std::function<void(testing::HubParticipant&)>> const steps = {
      [](auto& p) { p.Adapter().Join(p.me); },
      [](auto& p) { p.Adapter().SetOption(MeetingOptionType_RATCHET, true); },
      [&](auto& p) {
        if (p.index != 0) p.Adapter().SetLeader(hub[0].me);
      },
      [&](auto& p) {
        if (p.index == 0) p.Adapter().SetLeader(hub[0].me);
      },
  };
  for (auto const& step : steps) {
    for (std::size_t i = 0; i < hub.size(); ++i) {
      step(hub[i]);
      // Settles after each participant's call, not once a step, so no call can lean on work left
      // over from the one before.
      ASSERT_TRUE(hub.Settle());
    }
  }
  for (std::size_t i = 0; i < hub.size(); ++i) {
    EXPECT_TRUE(hub[i].Adapter().GetMeetingKey(256).is_result()) << "participant " << i;
    EXPECT_EQ(hub[i].app.Pending(), 0u) << "participant " << i;
  }
  // False means that this round found nothing to carry to anyone.
  EXPECT_FALSE(hub.Heartbeat());
}

}  // namespace
}  // namespace jexobase
