// A meeting over the hub whose lists read from the host: the host's thread
// calls into a meeting while that meeting's list waits for a host read that
// only the host's next turn answers, and is never made to wait for it; the
// authors of mappings that name no key pack cost the meeting one wait
// between them; a list that has given up keeps none of the heartbeats still
// written.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/meeting.pb.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "meeting/late_joiner_fixture.h"
#include "meeting/pkp.h"
#include "runtime/message_version.h"
#include "support/system_meeting_forgeries.h"
#include "util/meeting_value_key.h"

namespace jexobase {
namespace {

using testing::ForgeKeyPackMapping;
using testing::ForgeNextHeartbeat;
using testing::HubMeetingApp;
using testing::MeetingHub;

// Marks a read whose answer the host's thread kept from coming in time.
const std::string kStalledRead = "GetMeetingValues timed out";

class HostReadLockFixture : public testing::LateJoinerFixture {
 protected:
  HostReadLockFixture() : LateJoinerFixture(true) {}

  // Turns calling participant i until `done`, at most `rounds` of them, the
  // meeting's time moving on by `step` at each.
  void TurnCallingUntil(std::size_t i, const std::function<bool()>& done,
                        std::chrono::seconds step = std::chrono::seconds(0), int rounds = 400) {
    for (int round = 0; round < rounds && !done(); ++round) TurnCalling(i, step);
    EXPECT_TRUE(done());
  }
};

class MeetingHostReadLockTest : public ::testing::Test, public HostReadLockFixture {};

// The lead moves to p1, whose bootstrap coalesces the list it took over,
// in which nobody has left: the purge of the left members' key packs asks
// the host nothing.
TEST_F(MeetingHostReadLockTest, ACoalesceWithNobodyLeftAsksTheHostNothing) {
  ASSERT_NO_FATAL_FAILURE(StartWithTwo());
  for (std::size_t i : {0, 1}) hub[i].Adapter().SetLeader(hub[1].me);
  TurnCallingUntil(1, [&] { return Logged(1, "broadcasting heartbeat"); });
  EXPECT_EQ(CountLogged(1, kStalledRead), 0u);
  EXPECT_FALSE(Logged(1, "purging ")) << "nothing to read, nothing read";
}

// "hb" names a key pack that no value holds when p2 joins: its follower
// bootstrap polls the host for it, and gives up on it once the poll's time
// has passed in the meeting's time.
TEST_F(MeetingHostReadLockTest, AFollowerBootstrapPollsForTheLeadersKeyPackWithoutTheLock) {
  ASSERT_NO_FATAL_FAILURE(StartWithTwo());
  auto const stored = checkAndStripVersion(hub.host.GetMeetingValue(kMeetingValueHeartbeatKey));
  auto heartbeat =
      protoParseFromString<client::LPLHeartbeat>(std::string(stored.begin(), stored.end()));
  heartbeat.set_leader_key_pack_hash(std::string(32, '\xcc'));
  std::string const forged = heartbeat.SerializeAsString();
  hub.StoreValue(kMeetingValueHeartbeatKey,
                 prependLatestVersion(std::vector<std::uint8_t>(forged.begin(), forged.end())));
  // The leader writes its own heartbeat over it within a wake-up; p2's host
  // neither reads nor carries that one.
  hub[2].app.LagReads(kMeetingValueHeartbeatKey);
  hub[2].app.LoseEchoesUntilStopped(kMeetingValueHeartbeatKey);

  JoinLate();
  TurnCallingUntil(
      2, [&] { return Logged(2, "unable to bootstrap follower"); }, std::chrono::seconds(1));
  EXPECT_TRUE(Logged(2, "polling for meeting values timed out"));
  EXPECT_EQ(CountLogged(2, kStalledRead), 0u);
}

// Two seats outside the meeting each post a mapping that names no key pack:
// the first is waited for, the second read once, at each participant that
// takes mappings.
TEST_F(MeetingHostReadLockTest, BogusMappingsCostTheMeetingOneWaitWhoeverPostsThem) {
  ASSERT_NO_FATAL_FAILURE(StartWithTwo());
  HubMeetingApp first(hub, MeetingHub::ParticipantAt(5));
  HubMeetingApp second(hub, MeetingHub::ParticipantAt(6));
  first.PostToBoard(ForgeKeyPackMapping(first.me, 0xa0));
  second.PostToBoard(ForgeKeyPackMapping(second.me, 0xa1));
  auto const refused = [&](HubMeetingApp const& seat) {
    return Logged(0, "Ignoring " + seat.me.printf_short() + " for " +
                         kBulletinBoardCategoryParticipantKeyPack);
  };
  ASSERT_TRUE(hub.PumpWithClockUntil([&] { return refused(first) && refused(second); }));

  auto const reads = [&](std::uint8_t which) {
    PKP::Hash hash;
    hash.fill(which);
    std::string const key = pkpHashToMeetingValueKey(hash);
    auto const calls = hub.host.log().Calls("GetMeetingValue");
    return std::count_if(calls.begin(), calls.end(),
                         [&](auto const& call) { return call.ids.at(0) == key; });
  };
  EXPECT_LE(std::min(reads(0xa0), reads(0xa1)), static_cast<std::ptrdiff_t>(hub.size()))
      << "one read at each participant at most";
}

// The leader leaves without a word, so p1's list gives up and tells its
// host. It still judges every heartbeat written after, as a list that may
// hear its leader again, and keeps none of them queued once judged.
TEST_F(MeetingHostReadLockTest, AListThatGaveUpStillJudgesTheHeartbeatsWritten) {
  ASSERT_NO_FATAL_FAILURE(StartWithTwo());
  hub[0].Adapter().Leave();
  ASSERT_TRUE(hub.PumpWithClockUntil([&] { return GaveUp(1); }));

  constexpr std::size_t kWrites = 20;
  std::vector<std::uint8_t> heartbeat = hub.host.GetMeetingValue(kMeetingValueHeartbeatKey);
  for (std::size_t i = 0; i < kWrites; ++i) {
    heartbeat = ForgeNextHeartbeat(heartbeat);
    hub.StoreValue(kMeetingValueHeartbeatKey, heartbeat);
  }
  auto const stored = checkAndStripVersion(heartbeat);
  std::uint32_t const last =
      protoParseFromString<client::LPLHeartbeat>(std::string(stored.begin(), stored.end()))
          .data()
          .counter();
  std::string const judged_last =
      "verifying heartbeat: t: " + std::to_string(last) + " recvd_hbs_.size(): 0";
  EXPECT_TRUE(hub.PumpUntil([&] { return Logged(1, judged_last); }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace jexobase
