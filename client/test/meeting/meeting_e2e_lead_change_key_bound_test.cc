// Long runs of lead changes: each round the host hands the lead on to the
// next of p0 to p2, whose take-over's first read of the store fails once,
// and the meeting's time runs on past a timed rekey of the new lead. The
// full keys each device's host can still read of its seed store stay
// within the same bound after N and 4N rounds, whoever made them: what
// nobody can ask for any more is given back across lead changes too.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/meeting_option_type.h"
#include "meeting/lpl.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "meeting/ratchet.h"
#include "support/long_run_rounds.h"
#include "support/meeting_hostile_seat_fixture.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;
using testing::MeetingHostileSeatFixture;

// A timed rekey comes this long after the last one at the latest.
constexpr std::chrono::seconds kRekeyPeriod{300};
// Once a round whose lead moved has settled: the key in use, the one the
// lead took over from, and, until the media crypto's next take, the keys the
// lead before held as it began.
constexpr std::size_t kFullKeysHeldAtMost = 4;

struct Scheme {
  const char* name;
  bool ratchet;
  friend std::ostream& operator<<(std::ostream& os, Scheme const& row) { return os << row.name; }
};

class MeetingLeadChangeKeyBoundTest : public ::testing::TestWithParam<Scheme>,
                                      public MeetingHostileSeatFixture {
 protected:
  std::vector<std::size_t> const members{0, 1, 2};

  // p0 leads p0 to p2 on the row's scheme, all keyed.
  void startOnTheScheme() {
    for (std::size_t m : members) {
      hub[m].Adapter().Join(hub[m].me);
      hub[m].Adapter().SetOption(MeetingOptionType_RATCHET, GetParam().ratchet);
      hub[m].Adapter().SetLeader(hub[0].me);
    }
    ASSERT_TRUE(within(kKeyedWithin, [&] { return onOneKeyPast(0); }));
  }

  // Every member encrypts with one generation newer than `before`, and
  // holds it.
  bool onOneKeyPast(std::uint32_t before) {
    std::uint32_t const in_use = encrypting(0);
    return in_use > before && keyed(members, members) &&
           std::all_of(members.begin(), members.end(),
                       [&](std::size_t m) { return encrypting(m) == in_use && holds(m, in_use); });
  }

  // The full keys participant i's host can read, from the first up to the
  // one in use.
  std::size_t fullKeysReadable(std::size_t i) {
    std::size_t readable = 0;
    std::uint32_t const first = GetParam().ratchet ? first_generation : 1;
    std::uint32_t const delta = GetParam().ratchet ? full_gen_delta : 1;
    for (std::uint32_t g = first; g <= encrypting(i); g += delta) {
      readable += holds(i, g) ? 1 : 0;
    }
    return readable;
  }
};

TEST_P(MeetingLeadChangeKeyBoundTest, TheFullKeysHeldStayWithinTheBoundAcrossLeadChanges) {
  ASSERT_NO_FATAL_FAILURE(startOnTheScheme());
  // What the process and each list keep once N rounds ran, and the reads of
  // the store a take-over made in the first round.
  std::optional<Holdings> first;
  std::map<std::size_t, lpl::Runner::KeptCounts> kept_first;
  std::size_t reads_first = 0;
  testing::RunNThen4NRounds(
      2,
      [&](std::size_t r) {
        std::size_t const lead = r % members.size();
        std::uint32_t const before = encrypting(0);
        for (std::size_t m : members) {
          if (m != lead) hub[m].Adapter().SetLeader(hub[lead].me);
        }
        ASSERT_TRUE(hub.Settle());
        std::size_t const unread_before = unreadLogged(lead);
        std::size_t const reads_before = readsOfHeartbeat(lead);
        leaveHeartbeatReadsUnread(lead, 1, failRead);
        hub[lead].Adapter().SetLeader(hub[lead].me);
        ASSERT_TRUE(
            within(kKeyedWithin, [&] { return storedHeartbeatIsOf(lead) && onOneKeyPast(before); }))
            << "round " << r << ": p" << lead << " encrypts with " << encrypting(lead);
        EXPECT_EQ(unreadLogged(lead) - unread_before, 1u) << "round " << r;
        std::size_t const reads = readsOfHeartbeat(lead) - reads_before;
        if (r == 1) reads_first = reads;
        EXPECT_LE(reads, reads_first + 2) << "round " << r;
        ASSERT_TRUE(hub.Settle());
        std::uint32_t const led = encrypting(0);
        hub.clock.Advance(kRekeyPeriod);
        ASSERT_TRUE(within(kKeyedWithin, [&] { return onOneKeyPast(led); }))
            << "round " << r << ": p" << lead << " encrypts with " << encrypting(lead);
        ASSERT_TRUE(hub.Settle());
      },
      [&](std::size_t done) {
        for (std::size_t m : members) {
          EXPECT_LE(fullKeysReadable(m), kFullKeysHeldAtMost)
              << "p" << m << " after " << done - 1 << " rounds, encrypting with " << encrypting(m);
        }
        if (!first) {
          first = holdings();
          for (std::size_t m : members) kept_first[m] = hub[m].meeting->ListKeptCountsForTests();
          return;
        }
        expectHoldsNoMoreThan(*first);
        for (std::size_t m : members) {
          lpl::Runner::KeptCounts const now = hub[m].meeting->ListKeptCountsForTests();
          lpl::Runner::KeptCounts const& then = kept_first[m];
          EXPECT_LE(now.leads_taken_over, then.leads_taken_over) << "p" << m;
          EXPECT_LE(now.own_keys_over, then.own_keys_over) << "p" << m;
          EXPECT_LE(now.boxed_over_own, then.boxed_over_own) << "p" << m;
          EXPECT_LE(now.key_notices, then.key_notices) << "p" << m;
          EXPECT_LE(now.removals_queued, then.removals_queued) << "p" << m;
          EXPECT_LE(now.departures_heard, then.departures_heard) << "p" << m;
          EXPECT_LE(now.refused_mappings, then.refused_mappings) << "p" << m;
        }
      });
}

INSTANTIATE_TEST_SUITE_P(EachScheme, MeetingLeadChangeKeyBoundTest,
                         ::testing::Values(Scheme{"Ratchet", true}, Scheme{"Legacy", false}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
