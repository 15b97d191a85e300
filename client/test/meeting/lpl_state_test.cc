// The leader participant list state: the keyed, left and kicked collections
// with their order, bounds and counters, the framing room systems that take
// their framing participants along, rejoined devices, and the state report.

#include "meeting/lpl_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace jexobase::lpl {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint64_t kTileFrame = ParticipantProfile::kTileFrameBit;
constexpr std::uint64_t kRoomSystem = ParticipantProfile::kJRWithTileFrameBit;

// Participant n of user `uid`, from device `device`.
ParticipantInfoUser User(int n, std::string const& device = "", std::uint64_t flags = 0,
                         std::string const& uid = "") {
  MeetingParticipant participant(MeetingUserID{static_cast<std::uint8_t>(n), 0x5a},
                                 static_cast<unsigned long>(1000 + n), "hw-" + std::to_string(n),
                                 ParticipantProfile{"name-" + std::to_string(n), flags});
  return ParticipantInfoUser(UserID(uid.empty() ? "uid-" + std::to_string(n) : uid), participant,
                             std::string(32, static_cast<char>(n)), device, JBDeviceID{},
                             IdentityVisibility{}, IdentityInfo{});
}

// The same device back under a new attendance number.
ParticipantInfoUser Rejoined(ParticipantInfoUser const& user) {
  MeetingParticipant participant = user.get_participant();
  participant.unique_id += 500;
  ParticipantInfoUser again = user;
  again.set_participant(participant);
  return again;
}

template <typename Collection>
std::vector<std::string> Names(Collection const& users) {
  std::vector<std::string> names;
  for (auto const& user : users) names.push_back(user.get_participant().profile.user_name);
  return names;
}

std::vector<std::string> Lines(std::string const& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LplStateTest, ANewStateIsEmptyWithCapacity500) {
  State const state;
  EXPECT_EQ(state.printf(), "t=0 v=0 mk_seqno=0 keyed=0 left=0 kicked=0");
  EXPECT_EQ(state.participant_size(), 0u);
  EXPECT_EQ(state.capacity, 500u);
  EXPECT_FALSE(state.is_locked);
  EXPECT_FALSE(state.leader_change_failed);
}

TEST(LplStateTest, AddingAKnownParticipantReplacesItInPlaceAndTakesItOutOfLeft) {
  State state;
  State::UIDByParticipant uids;
  state.addKeyedParticipant(User(1), &uids);
  state.addKeyedParticipant(User(2), &uids);
  state.removeParticipant(User(3), &uids);

  ParticipantInfoUser renamed = User(1);
  MeetingParticipant participant = renamed.get_participant();
  participant.profile.user_name = "renamed";
  renamed.set_participant(participant);
  state.addKeyedParticipant(renamed, &uids);
  state.addKeyedParticipant(User(3), &uids);

  EXPECT_THAT(Names(state.keyed), ElementsAre("renamed", "name-2", "name-3"));
  EXPECT_THAT(Names(state.left), IsEmpty());
  EXPECT_TRUE(state.isKeyed(User(3)));
  EXPECT_FALSE(state.isLeft(User(3)));
  EXPECT_EQ(state.left_count, 1u);
  EXPECT_EQ(state.participant_size(), 3u);
}

TEST(LplStateTest, ARepeatedDepartureKeepsOneEntryAtTheBackAndCountsOnce) {
  State state;
  state.addKeyedParticipant(User(1), nullptr);
  state.removeParticipant(User(1), nullptr);
  state.removeParticipant(User(2), nullptr);
  state.removeParticipant(User(1), nullptr);
  EXPECT_THAT(Names(state.left), ElementsAre("name-2", "name-1"));
  EXPECT_EQ(state.left_count, 2u);

  // Rejoining leaves left, so the next departure is counted again.
  state.addKeyedParticipant(User(1), nullptr);
  state.removeParticipant(User(1), nullptr);
  EXPECT_THAT(Names(state.left), ElementsAre("name-2", "name-1"));
  EXPECT_EQ(state.left_count, 3u);
}

TEST(LplStateTest, ADepartureOfAnUnkeyedParticipantIsStillRecorded) {
  State state;
  state.removeParticipant(User(4), nullptr);
  EXPECT_TRUE(state.isLeft(User(4)));
  EXPECT_EQ(state.left_count, 1u);
}

TEST(LplStateTest, LeftDropsItsOldestBeyond500) {
  State distinct;
  for (int n = 0; n < 501; ++n) {
    ParticipantInfoUser user = User(1);
    MeetingParticipant participant = user.get_participant();
    participant.unique_id = static_cast<std::uint64_t>(n);
    user.set_participant(participant);
    distinct.removeParticipant(user, nullptr);
  }
  EXPECT_EQ(distinct.left.size(), 500u);
  EXPECT_EQ(distinct.left_count, 501u);
  EXPECT_EQ(distinct.left.begin()->get_participant().unique_id, 1u);
  EXPECT_EQ(std::prev(distinct.left.end())->get_participant().unique_id, 500u);
}

TEST(LplStateTest, KickedKeepsEveryKickedUserNewestFirst) {
  State state;
  for (int n = 0; n <= 500; ++n)
    state.kickParticipant(User(1, "", 0, "kicked-" + std::to_string(n)), nullptr);
  state.kickParticipant(User(2, "", 0, "kicked-7"), nullptr);
  EXPECT_EQ(state.kicked.size(), 501u);
  EXPECT_EQ(state.kicked_count, 501u);
  EXPECT_EQ(state.kicked.begin()->get_uid(), UserID("kicked-500"));
  EXPECT_EQ(std::prev(state.kicked.end())->get_uid(), UserID("kicked-0"));
}

TEST(LplStateTest, ADepartureWhileTheDeviceStaysKeyedMayBeHidden) {
  State state;
  state.addKeyedParticipant(User(1, "dev-a"), nullptr);
  state.addKeyedParticipant(User(2, "dev-a"), nullptr);
  state.addKeyedParticipant(User(3, "dev-b"), nullptr);
  state.removeParticipant(User(1, "dev-a"), nullptr);
  state.removeParticipant(User(3, "dev-b"), nullptr);
  ASSERT_NE(state.left.find(User(1).ToMapKey()), nullptr);
  EXPECT_TRUE(state.left.find(User(1).ToMapKey())->CanBeHidden());
  EXPECT_FALSE(state.left.find(User(3).ToMapKey())->CanBeHidden());

  // Recorded again once the device is gone, it keeps the mark.
  state.removeParticipant(User(2, "dev-a"), nullptr);
  state.removeParticipant(User(1, "dev-a"), nullptr);
  EXPECT_TRUE(state.left.find(User(1).ToMapKey())->CanBeHidden());
  EXPECT_FALSE(state.left.find(User(2).ToMapKey())->CanBeHidden());
}

TEST(LplStateTest, EntriesWithoutADeviceKeyShareNoDevice) {
  State state;
  state.addKeyedParticipant(User(1), nullptr);
  state.addKeyedParticipant(User(2), nullptr);
  state.removeParticipant(User(1), nullptr);
  EXPECT_FALSE(state.left.find(User(1).ToMapKey())->CanBeHidden());
  EXPECT_FALSE(state.existingParticipant(User(9)));
  EXPECT_FALSE(state.existingParticipant(Rejoined(User(2))));
}

TEST(LplStateTest, ARoomSystemTakesItsFramingParticipantsAlongInKeyedOrder) {
  State state;
  State::UIDByParticipant uids;
  state.addKeyedParticipant(User(1, "room", kTileFrame), &uids);
  state.addKeyedParticipant(User(2, "room", kRoomSystem), &uids);
  state.addKeyedParticipant(User(3, "other", kTileFrame), &uids);
  state.addKeyedParticipant(User(4, "room", kTileFrame), &uids);
  state.addKeyedParticipant(User(5, "room"), &uids);
  state.addKeyedParticipant(User(6, "room", kTileFrame | kRoomSystem), &uids);

  state.removeParticipant(User(2, "room", kRoomSystem), &uids);

  EXPECT_THAT(Names(state.left), ElementsAre("name-1", "name-4", "name-2"));
  EXPECT_THAT(Names(state.keyed), ElementsAre("name-3", "name-5", "name-6"));
  EXPECT_EQ(state.left_count, 3u);
  EXPECT_EQ(uids.at(User(4).ToMapKey()), UserID("uid-4"));
  // The framing participants left while the room system was still keyed.
  EXPECT_TRUE(state.left.find(User(1).ToMapKey())->CanBeHidden());
}

TEST(LplStateTest, AFramingParticipantLeavingAloneLeavesItsRoomSystem) {
  State state;
  state.addKeyedParticipant(User(1, "room", kRoomSystem), nullptr);
  state.addKeyedParticipant(User(2, "room", kTileFrame), nullptr);
  state.removeParticipant(User(2, "room", kTileFrame), nullptr);
  EXPECT_THAT(Names(state.keyed), ElementsAre("name-1"));
  EXPECT_THAT(Names(state.left), ElementsAre("name-2"));
}

TEST(LplStateTest, KickingAKickedUserOnlyRemovesTheGivenParticipant) {
  State state;
  state.kickParticipant(User(1, "", 0, "carol"), nullptr);
  state.addKeyedParticipant(User(2, "", 0, "carol"), nullptr);
  state.removeParticipant(User(3, "", 0, "carol"), nullptr);
  EXPECT_TRUE(state.isKicked(User(2, "", 0, "carol")));

  state.kickParticipant(User(2, "", 0, "carol"), nullptr);
  state.kickParticipant(User(3, "", 0, "carol"), nullptr);

  EXPECT_THAT(Names(state.keyed), IsEmpty());
  EXPECT_THAT(Names(state.left), IsEmpty());
  EXPECT_THAT(Names(state.kicked), ElementsAre("name-1"));
  EXPECT_EQ(state.kicked_count, 1u);
  EXPECT_EQ(state.left_count, 1u);
}

TEST(LplStateTest, AReasonOfZeroKicksAndAnyOtherIsADeparture) {
  State state;
  State::UIDByParticipant uids;
  state.addKeyedParticipant(User(1), &uids);
  state.addKeyedParticipant(User(2), &uids);
  state.removeParticipant(User(1), ParticipantLeftReason_Removed, &uids);
  state.removeParticipant(User(2), static_cast<ParticipantLeftReason>(7), &uids);
  EXPECT_TRUE(state.isKicked(User(1)));
  EXPECT_TRUE(state.isLeft(User(2)));
  EXPECT_EQ(uids.size(), 2u);
}

TEST(LplStateTest, TheUidMapHoldsEveryParticipantHandledAndNeverLosesOne) {
  State state;
  State::UIDByParticipant uids;
  state.addKeyedParticipant(User(1, "", 0, "alice"), &uids);
  state.removeParticipant(User(2, "", 0, "bob"), &uids);
  state.kickParticipant(User(3, "", 0, "carol"), &uids);
  state.kickParticipant(User(1, "", 0, "alice-again"), &uids);
  EXPECT_EQ(uids.at(User(1).ToMapKey()), UserID("alice-again"));
  EXPECT_EQ(uids.at(User(2).ToMapKey()), UserID("bob"));
  EXPECT_EQ(uids.at(User(3).ToMapKey()), UserID("carol"));
  EXPECT_EQ(uids.size(), 3u);
}

TEST(LplStateTest, ARejoinedDeviceIsAnExistingParticipantButAKickedOneIsNot) {
  State state;
  state.addKeyedParticipant(User(1, "dev-1"), nullptr);
  state.removeParticipant(User(2, "dev-2"), nullptr);
  state.kickParticipant(User(3, "dev-3"), nullptr);

  struct Case {
    ParticipantInfoUser user;
    bool existing;
  };
  Case const cases[] = {
      {User(1, "dev-1"), true},           {Rejoined(User(1, "dev-1")), true},
      {Rejoined(User(2, "dev-2")), true}, {User(2, "dev-2"), false},
      {User(3, "dev-3"), false},          {Rejoined(User(3, "dev-3")), false},
      {User(4, "dev-4"), false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(state.existingParticipant(c.user), c.existing) << c.user.printf_short();
  }
}

TEST(LplStateTest, ResetFailsClearsTheBookkeepingAndStampsTheTime) {
  State state;
  state.hb_fails = 4;
  state.hb_fail_msg = "ab";
  state.hb_last_fail_msg = "b";
  state.hb_fail_reasons = {static_cast<HeartbeatFailureServerReason>(20)};
  state.leader_change_failed = true;
  state.reset_fails(1234);
  EXPECT_EQ(state.hb_fails, 0);
  EXPECT_THAT(state.hb_fail_msg, IsEmpty());
  EXPECT_THAT(state.hb_last_fail_msg, IsEmpty());
  EXPECT_THAT(state.hb_fail_reasons, IsEmpty());
  EXPECT_FALSE(state.leader_change_failed);
  EXPECT_EQ(state.hb_fails_reset_time, 1234);
}

TEST(LplStateTest, ACopyIsIndependentAndIndexedOnItsOwn) {
  State state;
  state.addKeyedParticipant(User(1), nullptr);
  state.addKeyedParticipant(User(2), nullptr);
  State copy = state;
  copy.removeParticipant(User(1), nullptr);
  copy.addKeyedParticipant(User(3), nullptr);
  EXPECT_THAT(Names(state.keyed), ElementsAre("name-1", "name-2"));
  EXPECT_THAT(Names(copy.keyed), ElementsAre("name-2", "name-3"));
  EXPECT_EQ(copy.keyed.find(User(2).ToMapKey()), &*copy.keyed.begin());

  State moved = std::move(copy);
  moved.removeParticipant(User(2), nullptr);
  EXPECT_THAT(Names(moved.keyed), ElementsAre("name-3"));
  EXPECT_THAT(Names(moved.left), ElementsAre("name-1", "name-2"));
}

TEST(LplStateTest, RemovingByPositionEmptiesACollection) {
  ParticipantCollection users;
  for (int n = 1; n <= 3; ++n) users.insert_at_back(User(n), mergeParticipantUserWhole);
  users.insert_at_front(User(4), mergeParticipantUserWhole);
  EXPECT_THAT(Names(users), ElementsAre("name-4", "name-1", "name-2", "name-3"));
  auto position = std::next(users.begin());
  position = users.remove(position);
  EXPECT_EQ(position->get_participant().profile.user_name, "name-2");
  for (auto it = users.begin(); it != users.end();) it = users.remove(it);
  EXPECT_TRUE(users.empty());
  EXPECT_FALSE(users.contains(User(4).ToMapKey()));
  users.insert_at_back(User(4), mergeParticipantUserWhole);
  EXPECT_EQ(users.size(), 1u);
}

TEST(LplStateToStringTest, ANullStateIsOneLine) {
  EXPECT_EQ(StateToString("p: ", nullptr), "p:   <nullptr>\n");
}

TEST(LplStateToStringTest, PrintsEveryFieldThenTheThreeLists) {
  State state;
  state.t = 3;
  state.v = 2;
  state.mk_seqno = 0x201;
  state.is_locked = true;
  state.hb_fails = 1;
  state.hb_fail_msg = "missed";
  state.hb_last_fail_msg = "missed";
  state.addKeyedParticipant(User(1), nullptr);
  state.removeParticipant(User(2), nullptr);
  state.kickParticipant(User(3), nullptr);
  std::vector<std::string> const expected = {
      "p:   t:           3",
      "p:   v:           2",
      "p:   mk_seqno:    0x00000201",
      "p:   is_locked:   1",
      "p:   hb_fails:    1",
      "p:   hb_fail_msg: missed",
      "p:   hb_last_fail_msg: missed",
      "p:   total_left: 1",
      "p:   total_kicked: 1",
      "p:   keyed:",
      "p:     " + User(1).printf_short(),
      "p:   left: (1 total)",
      "p:     " + User(2).printf_short(),
      "p:   kicked: (1 total)",
      "p:     " + User(3).printf_short(),
  };
  EXPECT_EQ(Lines(StateToString("p: ", &state)), expected);
}

TEST(LplStateToStringTest, KeyedAndLeftStopAfter51EntriesKickedPrintsWhole) {
  State state;
  for (int n = 0; n < 60; ++n) {
    state.addKeyedParticipant(User(n), nullptr);
    state.removeParticipant(User(100 + n), nullptr);
    state.kickParticipant(User(200 + n % 50), nullptr);
  }
  state.removeParticipant(User(160), nullptr);
  std::vector<std::string> const lines = Lines(StateToString("", &state));
  std::vector<std::string> const omissions = {"        ... omitting 9 remaining users",
                                              "        ... omitting 10 remaining users"};
  auto const keyed = std::find(lines.begin(), lines.end(), "  keyed:");
  auto const left = std::find(lines.begin(), lines.end(), "  left: (61 total)");
  auto const kicked = std::find(lines.begin(), lines.end(), "  kicked: (50 total)");
  ASSERT_NE(kicked, lines.end());
  ASSERT_EQ(left - keyed, 53);
  EXPECT_EQ(*(keyed + 51), "    " + User(50).printf_short());
  EXPECT_EQ(*(keyed + 52), omissions[0]);
  ASSERT_EQ(kicked - left, 53);
  EXPECT_EQ(*(left + 52), omissions[1]);
  EXPECT_EQ(lines.end() - kicked, 51);
}

}  // namespace
}  // namespace jexobase::lpl
