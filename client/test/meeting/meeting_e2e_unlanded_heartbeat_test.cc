// A leader's "hb" write the store never takes. Refused for good, with the
// store readable, the writes are failures until the leader gives up; taken
// as written once neither an echo nor a read can tell, the heartbeat never
// reached a follower, which keys on from the next one as from any other.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/protocol_constants.h"
#include "meeting/meeting_adapter.h"
#include "support/meeting_hostile_seat_fixture.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;
using testing::MeetingHostileSeatFixture;

struct UnlandedRow {
  char const* name;
  bool legacy = false;
  // Whether p2 leaves while the writes are lost: the lost heartbeats list
  // its departure and the key made for it.
  bool departure = false;
};

class MeetingUnlandedHeartbeatTest : public ::testing::TestWithParam<UnlandedRow>,
                                     public MeetingHostileSeatFixture {
 protected:
  ~MeetingUnlandedHeartbeatTest() override { hub.SetWriteHook(nullptr); }

  // From now on, until `landing`, the store takes none of p0's "hb" writes
  // and carries none of them: neither applied nor echoed.
  void loseP0sHeartbeatWrites() {
    hub.SetWriteHook([this](MeetingParticipant const& writer, std::string const& key) {
      if (writer == hub[0].me && key == kMeetingValueHeartbeatKey && !landing) {
        hub.host.InjectFault(kMeetingValueHeartbeatKey,
                             testing::FakeMeetingApp::WriteFault::kLoseWrite);
      }
    });
  }
  // p0 took a heartbeat it could neither see echoed nor read back as written.
  bool takenAsWritten() {
    auto const lines = logged(0, "postHeartbeat");
    return std::any_of(lines.begin(), lines.end(), [](std::string const& line) {
      return line.starts_with("the host can neither echo nor read back the heartbeat");
    });
  }
  // The breaks of its leader's chain participant i met.
  std::size_t chainBreaks(std::size_t i) {
    auto const lines = logged(i, "verifyHeartbeatPrevHash");
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](std::string const& line) {
          return line.starts_with("invalid previous heartbeat hash");
        }));
  }
  std::uint32_t storedCounter() { return storedHeartbeat().data().counter(); }
  bool keyedAwayFrom(std::uint32_t held) {
    if (!GetParam().legacy) return rekeyedAway({0, 1}, held);
    return encrypting(0) > held && encrypting(1) == encrypting(0);
  }

  std::atomic<bool> landing{false};
};

// Every "hb" write of the leader p0 is lost while its reads of the store
// answer the heartbeat stored before: each write is known unwritten and
// counts, so p0 tells its host of the failure. Each pass waits out two
// echoes and a wake-up, so the give-up's count comes past its 100 s.
TEST_P(MeetingUnlandedHeartbeatTest, ALeaderWhoseWritesTheStoreNeverTakesGivesUp) {
  ratchet = !GetParam().legacy;
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(within(kKeyedWithin, [&] { return verifiedStored(1); }));
  loseP0sHeartbeatWrites();
  if (GetParam().departure) leave(2, {0, 1});
  EXPECT_TRUE(within(std::chrono::seconds(300), [&] { return gaveUp(0); }))
      << "p0 still leads as though its heartbeats landed; the store holds counter "
      << storedCounter();
}

// p0's host loses its "hb" writes and fails its reads of "hb" until p0 takes
// a heartbeat as written; its next heartbeat lands. p1, which never saw the
// one taken, keys on from that next heartbeat: no break of the chain, and no
// give-up.
TEST_P(MeetingUnlandedHeartbeatTest, AFollowerThatNeverSawAHeartbeatTakenAsWrittenKeysOn) {
  ratchet = !GetParam().legacy;
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(within(kKeyedWithin, [&] { return verifiedStored(1) && verifiedStored(2); }));
  std::uint32_t const held = hub[2].Adapter().GetLatestMeetingKeyGeneration().get_result();
  loseP0sHeartbeatWrites();
  leaveHeartbeatReadsUnread(0, kForEver, failRead);
  if (GetParam().departure) leave(2, {0, 1});
  ASSERT_TRUE(within(std::chrono::seconds(90), [&] { return takenAsWritten(); }));
  std::uint32_t const lost_after = storedCounter();
  landing = true;
  leaveHeartbeatReadsUnread(0, 0, {});
  ASSERT_TRUE(
      within(kKeyedWithin, [&] { return storedCounter() != lost_after && verifiedStored(1); }));
  EXPECT_EQ(chainBreaks(1), 0u) << "p1 refused the heartbeat after the one taken as written";
  if (GetParam().departure) {
    EXPECT_TRUE(within(kKeyedWithin, [&] { return keyedAwayFrom(held); }))
        << "p2 held " << held << "; p0 encrypts with " << encrypting(0) << ", p1 with "
        << encrypting(1);
  }
  runFor(std::chrono::seconds(120), {});
  EXPECT_FALSE(gaveUp(1));
  EXPECT_FALSE(gaveUp(0));
}

INSTANTIATE_TEST_SUITE_P(Lost, MeetingUnlandedHeartbeatTest,
                         ::testing::Values(UnlandedRow{"Quiet"},
                                           UnlandedRow{"Departure", false, true},
                                           UnlandedRow{"LegacyDeparture", true, true}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
