// A leader's host may hold back the changes of "hb" and fail its reads of
// it: a heartbeat written is then neither echoed nor read back. That is the
// host's failure, not a refused write: it counts towards no give-up, the
// lead keys on once a read completes, and a heartbeat that cannot be read
// back is taken as written within a bound, so that a host failing the reads
// for ever stops no keying.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/protocol_constants.h"
#include "meeting/meeting_adapter.h"
#include "support/meeting_hostile_seat_fixture.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;
using testing::MeetingHostileSeatFixture;

// How the host fails the reads: `count` of them (kForEver: until the row
// answers them again), or every one for `span` of the meeting's time from
// the first.
struct FailedReads {
  const char* name;
  int count;
  std::chrono::seconds span{0};
};

struct LeaderRead {
  FailedReads reads;
  bool legacy = false;
  friend std::ostream& operator<<(std::ostream& os, LeaderRead const& row) {
    return os << (row.legacy ? "Legacy" : "") << row.reads.name;
  }
};

std::vector<LeaderRead> leaderReads() {
  std::vector<FailedReads> const reads{
      {"FailedOnce", 1},
      {"FailedPastTheRetries", 6},
      {"FailedForAMinute", MeetingHostileSeatFixture::kForEver, std::chrono::seconds(60)},
      {"FailedForEverThenAnswered", MeetingHostileSeatFixture::kForEver}};
  std::vector<LeaderRead> rows;
  for (bool legacy : {false, true}) {
    for (FailedReads const& read : reads) rows.push_back({read, legacy});
  }
  return rows;
}

std::string rowName(::testing::TestParamInfo<LeaderRead> const& info) {
  return std::string(info.param.legacy ? "Legacy" : "") + info.param.reads.name;
}

class MeetingUnconfirmedHeartbeatTest : public ::testing::TestWithParam<LeaderRead>,
                                        public MeetingHostileSeatFixture {
 public:
  // One read the host fails, as the row's reads say; answered once
  // answer() was called or the row's span is past.
  void failAsTheRowSays() {
    FailedReads const& reads = GetParam().reads;
    std::int64_t const now = hub.clock.MonotonicTime();
    if (failed_reads == 0) first_failed_at = now;
    bool const past_span = reads.span.count() != 0 &&
                           now - first_failed_at >= std::chrono::nanoseconds(reads.span).count();
    if (answering || past_span) return;
    ++failed_reads;
    failRead();
  }
  void answer() { answering = true; }
  // Whether p0 to p2 all encrypt with one generation other than `before`.
  bool allOnAKeyPast(std::uint32_t before) {
    std::uint32_t const generation = encrypting(0);
    return generation != before && encrypting(1) == generation && encrypting(2) == generation;
  }
  void expectNobodyGaveUp(std::vector<std::size_t> const& members) {
    for (std::size_t i : members) EXPECT_FALSE(gaveUp(i)) << "participant " << i << " gave up";
  }

  std::atomic<int> failed_reads{0};
  std::atomic<std::int64_t> first_failed_at{0};
  std::atomic<bool> answering{false};
};

// p1 takes the lead over from p0; from its take-over's read on, p1's host
// holds back every change of "hb" (its own writes' among them) and fails
// its reads of "hb" as the row says. p1 keys everyone on a key of its lead
// and keys p2's departure away, whether the reads come back or not; once
// answered, nobody has given up.
TEST_P(MeetingUnconfirmedHeartbeatTest, ANewLeaderWhoseHostNeitherEchoesNorReadsItsWritesKeysOn) {
  ratchet = !GetParam().legacy;
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(within(kKeyedWithin, [&] { return verifiedStored(1); }));
  for (std::size_t i : {0u, 2u}) hub[i].Adapter().SetLeader(hub[1].me);
  ASSERT_TRUE(hub.Settle());
  std::uint32_t const before = encrypting(1);
  hub[1].app.HoldEchoes(kMeetingValueHeartbeatKey);
  int const count = GetParam().reads.count;
  hub[1].app.BeforeNextRead(kMeetingValueHeartbeatKey, [this, count] {
    leaveHeartbeatReadsUnread(1, count, [this] { failAsTheRowSays(); });
  });
  hub[1].Adapter().SetLeader(hub[1].me);
  ASSERT_TRUE(within(std::chrono::seconds(180), [&] { return allOnAKeyPast(before); }))
      << "p0 encrypts with " << encrypting(0) << ", p1 with " << encrypting(1) << ", p2 with "
      << encrypting(2) << " after " << failed_reads << " failed reads";
  std::uint32_t const held = leave(2, {0, 1});
  EXPECT_TRUE(within(std::chrono::seconds(180),
                     [&] {
                       return keyedAwayFrom({0, 1}, held);
                     }))
      << "p2 held " << held << "; p0 encrypts with " << encrypting(0) << ", p1 with "
      << encrypting(1);
  answer();
  runFor(std::chrono::seconds(30), {});
  expectNobodyGaveUp({0, 1});
  EXPECT_EQ(encrypting(0), encrypting(1));
}

INSTANTIATE_TEST_SUITE_P(Unconfirmed, MeetingUnconfirmedHeartbeatTest,
                         ::testing::ValuesIn(leaderReads()), rowName);

}  // namespace
}  // namespace jexobase
