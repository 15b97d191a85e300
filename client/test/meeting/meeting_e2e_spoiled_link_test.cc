// A seat spoils links of the list: anybody in the meeting may write any
// value, a link included. First a former leader's links: p0 leads p0 to
// p2, the lead moves to p2 and, once p2 published, the seat spoils every
// link it saw; the lead moves back to p0. The meeting keeps keying: every
// genuine participant ends keyed by p0 and none gives up following.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/protocol_constants.h"
#include "support/meeting_hostile_seat_fixture.h"
#include "support/spoiled_value.h"

namespace jexobase {
namespace {

class MeetingSpoiledLinkTest : public ::testing::TestWithParam<testing::SpoiledValue>,
                               public testing::MeetingHostileSeatFixture {};

TEST_P(MeetingSpoiledLinkTest, TheLeadMovesBackOverAFormerLeadersSpoiledLinksAndKeyingGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  hub.SetLeaderAll(2);
  ASSERT_TRUE(within(testing::kKeyedWithin, [&] { return storedHeartbeatIsOf(2); }));
  runFor(std::chrono::seconds(10), {});
  for (std::string const& key : mallory.SeenKeys(kMeetingValueLinkKeyPrefix)) {
    if (!key.starts_with(kMeetingValueMKChallenge)) mallory.Spoil(key, GetParam());
  }
  hub.SetLeaderAll(0);
  std::vector<std::size_t> const all{0, 1, 2};
  EXPECT_TRUE(
      within(std::chrono::seconds(90), [&] { return keyed(all, all) && storedHeartbeatIsOf(0); }));
  runFor(std::chrono::seconds(90), {});
  for (std::size_t i : all) {
    SCOPED_TRACE("participant " + std::to_string(i));
    EXPECT_FALSE(gaveUp(i));
  }
  EXPECT_TRUE(keyed(all, all));
}

INSTANTIATE_TEST_SUITE_P(Links, MeetingSpoiledLinkTest,
                         ::testing::ValuesIn(testing::SpoiledOrDeletedValues()),
                         [](auto const& info) { return std::string(info.param.name); });

// A seat spoils links of the leader's own current chain: p0 leads p0 to p2,
// and p3 joins. Either the seat spoils every link of p0's chain before p3
// joins (p3's first read walks the whole chain), or it spoils the link that
// lists p3 just before p0's heartbeat naming it is stored (no follower has
// read it yet). The leader's links are values it wrote: it finds them not
// as it wrote them and writes its chain again, so everyone is keyed, and
// once p3 leaves the staying members move to a key p3 never held; nobody
// gives up following.
struct OwnLinkSpoiling {
  const char* name;
  bool before_the_join;
};

class MeetingSpoiledOwnLinkTest
    : public ::testing::TestWithParam<std::tuple<OwnLinkSpoiling, testing::SpoiledValue>>,
      public testing::MeetingHostileSeatFixture {
 protected:
  // The links of the chain the seat saw, challenges left out.
  std::vector<std::string> linkKeys() {
    std::vector<std::string> keys = mallory.SeenKeys(kMeetingValueLinkKeyPrefix);
    std::erase_if(keys,
                  [](std::string const& key) { return key.starts_with(kMeetingValueMKChallenge); });
    return keys;
  }
  void spoil(std::vector<std::string> const& keys) {
    for (std::string const& key : keys) mallory.Spoil(key, std::get<1>(GetParam()));
  }
  // Just before p0's next write of "hb" that follows a link the seat has
  // not seen before, the new links are spoiled.
  void spoilTheNextLinksAsTheirHeartbeatIsWritten(std::vector<std::string> const& known) {
    mallory.BeforeWrite(0, kMeetingValueHeartbeatKey, [this, known] {
      std::vector<std::string> fresh = linkKeys();
      std::erase_if(fresh, [&](std::string const& key) {
        return std::find(known.begin(), known.end(), key) != known.end();
      });
      if (fresh.empty()) {
        spoilTheNextLinksAsTheirHeartbeatIsWritten(known);
        return;
      }
      spoil(fresh);
    });
  }
};

TEST_P(MeetingSpoiledOwnLinkTest, TheLeaderWritesItsChainAgainAndKeyingGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  if (std::get<0>(GetParam()).before_the_join) {
    spoil(linkKeys());
  } else {
    spoilTheNextLinksAsTheirHeartbeatIsWritten(linkKeys());
  }
  enter(3, 0);
  std::vector<std::size_t> const all{0, 1, 2, 3};
  EXPECT_TRUE(within(testing::kKeyedWithin, [&] { return keyed(all, all); }));
  std::uint32_t const held = leave(3, {0, 1, 2});
  std::vector<std::size_t> const staying{0, 1, 2};
  EXPECT_TRUE(within(testing::kKeyedWithin, [&] { return rekeyedAway(staying, held); }))
      << "p3 held " << held << "; p0 encrypts with " << encrypting(0) << ", p1 with "
      << encrypting(1) << ", p2 with " << encrypting(2);
  for (std::size_t i : staying) EXPECT_FALSE(gaveUp(i)) << "participant " << i;
}

INSTANTIATE_TEST_SUITE_P(
    OwnLinks, MeetingSpoiledOwnLinkTest,
    ::testing::Combine(::testing::Values(OwnLinkSpoiling{"BeforeANewcomerReadsTheChain", true},
                                         OwnLinkSpoiling{"BeforeTheFollowersReadTheNewLink",
                                                         false}),
                       ::testing::ValuesIn(testing::SpoiledOrDeletedValues())),
    [](auto const& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace jexobase
