// What a leader stores for its lists, its chain's links, is read by every
// member for as long as a heartbeat may name it, and no longer: a lead that
// ends, with its leader staying or gone, leaves in the store only the links
// of the chain the stored heartbeat names.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "api/participant_left_reason.h"
#include "support/chain_link_keys.h"
#include "support/meeting_hostile_seat_fixture.h"

namespace jexobase {
namespace {

using testing::ChainLinkKeys;
using testing::kKeyedWithin;
using testing::kWakeUp;
using testing::MeetingHostileSeatFixture;

class LinkBookFixture : public MeetingHostileSeatFixture {
 public:
  // The links any of the hub's seats wrote that the store still holds,
  // leaving out those `leader` wrote in its lead.
  std::set<std::string> storedLinksButThoseOf(std::size_t leader) {
    std::set<std::string> own;
    for (std::string const& key : ChainLinkKeys(hub[leader].app.WrittenKeys())) own.insert(key);
    std::set<std::string> stored;
    for (std::size_t i = 0; i < hub.size(); ++i) {
      for (std::string const& key : ChainLinkKeys(hub[i].app.WrittenKeys())) {
        if (hub.host.Value(key) && (!own.contains(key) || led_before.contains(key))) {
          stored.insert(key);
        }
      }
    }
    return stored;
  }

  // Which seats wrote, read and deleted each of `keys`, by index: what a
  // failure shows of the links left stored.
  std::string trailOf(std::set<std::string> const& keys) {
    std::string trail;
    for (std::string const& key : keys) {
      trail += "\n" + key + ":";
      for (std::size_t i = 0; i < hub.size(); ++i) {
        const auto holds = [&](std::vector<std::string> const& seen) {
          return std::find(seen.begin(), seen.end(), key) != seen.end();
        };
        if (holds(hub[i].app.WrittenKeys())) trail += " written by " + std::to_string(i);
        if (holds(hub[i].app.ReadKeys())) trail += " read by " + std::to_string(i);
        if (holds(hub[i].app.DeletedKeys())) trail += " deleted by " + std::to_string(i);
      }
    }
    return trail;
  }

  // The lead moves to `to`, which has followed until now; the others of
  // `members` name it too.
  void moveTheLeadTo(std::size_t to, std::vector<std::size_t> const& members) {
    for (std::string const& key : ChainLinkKeys(hub[to].app.WrittenKeys())) led_before.insert(key);
    for (std::size_t i : members) hub[i].Adapter().SetLeader(hub[to].me);
  }

  // Links `to` wrote in an earlier lead of its own, the new lead's chain
  // names none of.
  std::set<std::string> led_before;
};

class MeetingLinkBookTest : public ::testing::Test, public LinkBookFixture {};

// p0 leads; p3 joins and leaves, so p0 writes links p1 applies as a
// follower. Then p0 leaves, and p1 takes over: p0 deletes nothing any more,
// so its successor, which verified those links, is the one to.
TEST_F(MeetingLinkBookTest, ALeaderWhoLeftLeavesNoLinkOfItsLeadStored) {
  ASSERT_NO_FATAL_FAILURE(start());
  enter(3, 0);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return keyed({0, 1, 2, 3}, {0, 1, 2, 3}); }));
  leave(3, {0, 1, 2});
  ASSERT_TRUE(within(kKeyedWithin, [&] { return !lists(1, 3) && !lists(2, 3); }));
  leave(0, {1, 2});
  moveTheLeadTo(1, {1, 2});
  ASSERT_TRUE(within(kKeyedWithin, [&] {
    return storedHeartbeatIsOf(1) && keyed({1, 2}, {1, 2}) && !lists(1, 0) && !lists(2, 0);
  }));
  runFor(10 * kWakeUp, {});
  EXPECT_EQ(storedLinksButThoseOf(1), std::set<std::string>{});
}

// p3 leaves under p0, whose lists record it gone with its key pack still
// stored; before p0 restarts its chain (and purges the pack) the lead moves
// to a newcomer that never saw p3's pack.
TEST_F(MeetingLinkBookTest, ADepartedMembersPackOutlivesNoLeadTheNewcomerTakesOver) {
  ASSERT_NO_FATAL_FAILURE(start());
  enter(3, 0);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return keyed({0, 1, 2, 3}, {0, 1, 2, 3}); }));
  std::string const pack = hub.KeyPackValueKey(3);
  leave(3, {0, 1, 2});
  ASSERT_TRUE(within(kKeyedWithin, [&] { return !lists(1, 3) && keyed({0, 1, 2}, {0, 1, 2}); }));
  std::size_t const newcomer = hub.size();
  hub.Rejoin(3);
  enter(newcomer, 0);
  std::vector<std::size_t> const present{0, 1, 2, newcomer};
  ASSERT_TRUE(within(kKeyedWithin, [&] { return keyed(present, present); }));
  moveTheLeadTo(newcomer, present);
  ASSERT_TRUE(within(kKeyedWithin,
                     [&] { return storedHeartbeatIsOf(newcomer) && keyed(present, present); }));
  runFor(10 * kWakeUp, {});
  EXPECT_FALSE(hub.host.Value(pack).has_value());
}

// How p0 goes once p1 leads: it leaves, or the host removes it.
struct Going {
  const char* name;
  ParticipantLeftReason reason;
};

class MeetingLateLinksTest : public ::testing::TestWithParam<Going>, public LinkBookFixture {};

// The lead moves to p1 while p0, not told, leads on: it writes lists p1
// judges as late ones, and goes. p0 deletes nothing any more, so p1, which
// verified their links, is the one to.
TEST_P(MeetingLateLinksTest, OfALeaderGoneAreDeletedByItsSuccessor) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(within(kKeyedWithin, [&] { return verifiedStored(1); }));
  moveTheLeadTo(1, {1, 2});
  ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1); }));
  runFor(10 * kWakeUp, {});
  hub[0].Adapter().Leave();
  for (std::size_t i : {1u, 2u}) hub[i].Adapter().OnParticipantLeave(hub[0].me, GetParam().reason);
  ASSERT_TRUE(within(kKeyedWithin, [&] {
    return storedHeartbeatIsOf(1) && keyed({1, 2}, {1, 2}) && !lists(1, 0) && !lists(2, 0);
  }));
  runFor(10 * kWakeUp, {});
  EXPECT_EQ(storedLinksButThoseOf(1), std::set<std::string>{});
}

// The same, but the lead moves on from p1 to p2 before p0 goes: p2 lists
// p0 gone and never read its late lists, so p1, now following, is the one
// to delete their links.
TEST_P(MeetingLateLinksTest, OfALeaderGoneAreDeletedByTheFollowerThatJudgedThem) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(within(kKeyedWithin, [&] { return verifiedStored(1); }));
  moveTheLeadTo(1, {1, 2});
  ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1); }));
  runFor(10 * kWakeUp, {});
  moveTheLeadTo(2, {1, 2});
  ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(2) && verifiedStored(1); }));
  hub[0].Adapter().Leave();
  for (std::size_t i : {1u, 2u}) hub[i].Adapter().OnParticipantLeave(hub[0].me, GetParam().reason);
  ASSERT_TRUE(within(kKeyedWithin, [&] {
    return storedHeartbeatIsOf(2) && keyed({1, 2}, {1, 2}) && !lists(1, 0) && !lists(2, 0);
  }));
  runFor(10 * kWakeUp, {});
  std::set<std::string> stored;
  for (std::string const& key : ChainLinkKeys(hub[0].app.WrittenKeys())) {
    if (hub.host.Value(key)) stored.insert(key);
  }
  EXPECT_EQ(stored, std::set<std::string>{}) << trailOf(stored);
}

INSTANTIATE_TEST_SUITE_P(Links, MeetingLateLinksTest,
                         ::testing::Values(Going{"Left", ParticipantLeftReason_Left},
                                           Going{"Removed", ParticipantLeftReason_Removed}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
