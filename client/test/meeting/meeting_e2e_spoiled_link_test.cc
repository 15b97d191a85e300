// A seat spoils the links of a former leader's list: anybody in the meeting
// may write any value, a link included. p0 leads p0 to p2, the lead moves
// to p2 and, once p2 published, the seat spoils every link it saw; the lead
// moves back to p0. The meeting keeps keying: every genuine participant
// ends keyed by p0 and none gives up following.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/protocol_constants.h"
#include "runtime/message_version.h"
#include "support/meeting_hostile_seat_fixture.h"

namespace jexobase {
namespace {

struct Spoiling {
  const char* name;
  // The value stored over a link; none deletes it.
  std::vector<std::uint8_t> (*spoiled)(std::vector<std::uint8_t> const& link);
};

class MeetingSpoiledLinkTest : public ::testing::TestWithParam<Spoiling>,
                               public testing::MeetingHostileSeatFixture {};

TEST_P(MeetingSpoiledLinkTest, TheLeadMovesBackOverAFormerLeadersSpoiledLinksAndKeyingGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  hub.SetLeaderAll(2);
  ASSERT_TRUE(within(testing::kKeyedWithin, [&] { return storedHeartbeatIsOf(2); }));
  runFor(std::chrono::seconds(10), {});
  for (std::string const& key : mallory.SeenKeys(kMeetingValueLinkKeyPrefix)) {
    if (key.starts_with(kMeetingValueMKChallenge)) continue;
    auto const value = hub.host.Value(key);
    if (!value) continue;
    std::vector<std::uint8_t> const spoiled = GetParam().spoiled(*value);
    if (spoiled.empty()) {
      mallory.Delete(key);
    } else {
      mallory.Store(key, spoiled);
    }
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

INSTANTIATE_TEST_SUITE_P(
    Links, MeetingSpoiledLinkTest,
    ::testing::Values(Spoiling{"Deleted",
                               [](std::vector<std::uint8_t> const&) {
                                 return std::vector<std::uint8_t>{};
                               }},
                      Spoiling{"OfAnUnknownVersion",
                               [](std::vector<std::uint8_t> const& link) {
                                 std::vector<std::uint8_t> spoiled = link;
                                 spoiled.front() = VERSION_INITIAL + 1;
                                 return spoiled;
                               }},
                      Spoiling{"VersionOnly",
                               [](std::vector<std::uint8_t> const&) {
                                 return std::vector<std::uint8_t>{VERSION_INITIAL};
                               }},
                      Spoiling{"CutShort",
                               [](std::vector<std::uint8_t> const& link) {
                                 return std::vector<std::uint8_t>(link.begin(),
                                                                  link.begin() + link.size() / 2);
                               }},
                      Spoiling{"Garbage",
                               [](std::vector<std::uint8_t> const& link) {
                                 std::vector<std::uint8_t> spoiled(link.size(), 0x5a);
                                 spoiled.front() = VERSION_INITIAL;
                                 return spoiled;
                               }}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
