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
  // and carries none of them: neither applied nor echoed. Each heartbeat
  // write of p0 is a compare-and-set and then a plain write, each read back
  // once refused; with `failed_read_every`, the read back after the plain
  // write fails once in each such span of the meeting's time, the first a
  // span from now (at every plain write when the span is shorter than a
  // pass).
  void loseP0sHeartbeatWrites(std::chrono::seconds failed_read_every = {}) {
    next_failed_read_at =
        hub.clock.MonotonicTime() + std::chrono::nanoseconds(failed_read_every).count();
    hub.SetWriteHook(
        [this, failed_read_every](MeetingParticipant const& writer, std::string const& key) {
          if (writer != hub[0].me || key != kMeetingValueHeartbeatKey || landing) return;
          hub.host.InjectFault(kMeetingValueHeartbeatKey,
                               testing::FakeMeetingApp::WriteFault::kLoseWrite);
          bool const plain = ++lost_writes % 2 == 0;
          if (failed_read_every.count() == 0 || !plain ||
              hub.clock.MonotonicTime() < next_failed_read_at) {
            return;
          }
          next_failed_read_at += std::chrono::nanoseconds(failed_read_every).count();
          leaveHeartbeatReadsUnread(0, 1, failRead);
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

  // p0's "hb" writes are lost, its reads back failing as
  // loseP0sHeartbeatWrites(failed_read_every) says, while p2 leaves or not:
  // p0 tells its host of the failure within the bound.
  void expectP0GivesUp(std::chrono::seconds failed_read_every) {
    ratchet = !GetParam().legacy;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(within(kKeyedWithin, [&] { return verifiedStored(1); }));
    loseP0sHeartbeatWrites(failed_read_every);
    if (GetParam().departure) leave(2, {0, 1});
    EXPECT_TRUE(within(std::chrono::seconds(300), [&] { return gaveUp(0); }))
        << "p0 still leads as though its heartbeats landed; the store holds counter "
        << storedCounter() << (takenAsWritten() ? "; p0 took a heartbeat refused as written" : "");
  }

  std::atomic<bool> landing{false};
  std::atomic<std::uint64_t> lost_writes{0};
  std::atomic<std::int64_t> next_failed_read_at{0};
};

// Every "hb" write of the leader p0 is lost while its reads of the store
// answer the heartbeat stored before, but for one read back in every 40 s,
// which fails, the heartbeat by then handed more than 30 s before: each
// write is known unwritten and counts, the one read the host failed passes
// none for written, so p0 tells its host of the failure. Each pass waits
// out two echoes and a wake-up, so the give-up's count comes past its
// 100 s.
TEST_P(MeetingUnlandedHeartbeatTest, ALeaderWhoseWritesTheStoreNeverTakesGivesUp) {
  expectP0GivesUp(std::chrono::seconds(40));
}

// p0's host loses every "hb" write and fails every read of "hb": nothing
// ever shows a write refused, and each heartbeat is taken as written once
// unconfirmed long enough. None was ever known written, so p0 tells its
// host of the failure once, as a follower does, and goes on leading.
TEST_P(MeetingUnlandedHeartbeatTest, ALeaderWhoseHostFailsEveryReadAndEveryWriteIsHeard) {
  ratchet = !GetParam().legacy;
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(within(kKeyedWithin, [&] { return verifiedStored(1); }));
  loseP0sHeartbeatWrites();
  leaveHeartbeatReadsUnread(0, kForEver, failRead);
  if (GetParam().departure) leave(2, {0, 1});
  EXPECT_TRUE(within(std::chrono::seconds(400), [&] { return gaveUp(0); }))
      << "p0's host never heard; "
      << (takenAsWritten() ? "p0 took its heartbeats as written" : "p0 took none as written");
  runFor(std::chrono::seconds(60), {});
  EXPECT_EQ(heartbeatFailuresTold(0), 1);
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

class MeetingUnlandedHeartbeatReadBackTest : public MeetingUnlandedHeartbeatTest {};

// As there, with the read back after every plain write failing: each pass
// still saw its write refused at the read back after the compare-and-set,
// so the read the host fails after it makes the pass no less a failure.
TEST_P(MeetingUnlandedHeartbeatReadBackTest, ALeaderWhoseEveryLastReadBackFailsGivesUp) {
  expectP0GivesUp(std::chrono::seconds(1));
}

INSTANTIATE_TEST_SUITE_P(Lost, MeetingUnlandedHeartbeatReadBackTest,
                         ::testing::Values(UnlandedRow{"Quiet"},
                                           UnlandedRow{"LegacyDeparture", true, true}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
