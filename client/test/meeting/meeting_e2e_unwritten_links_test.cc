// A leader's host may lose every write of its chain's links, for a while or
// for good. The leader writes each link once a pass, not in a loop of its
// own: its host is told once, as of any heartbeat that keeps failing, and
// once the writes land the list, and the keys, go on. Nor does a take-over
// whose first link write is lost leave its predecessor's chain behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/chain_link_keys.h"
#include "support/meeting_hostile_seat_fixture.h"

namespace jexobase {
namespace {

using testing::ChainLinkKeys;
using testing::FakeMeetingApp;
using testing::kKeyedWithin;
using testing::kWakeUp;
using testing::MeetingHostileSeatFixture;

// How long p0's host loses its link writes (zero: for good), and whether a
// newcomer joins meanwhile.
struct LostLinks {
  const char* name;
  std::chrono::seconds span;
  bool newcomer = false;
};

struct LinkRow {
  LostLinks lost;
  bool legacy = false;
  friend std::ostream& operator<<(std::ostream& os, LinkRow const& row) {
    return os << (row.legacy ? "Legacy" : "") << row.lost.name;
  }
};

std::vector<LinkRow> linkRows() {
  std::vector<LostLinks> const lost{{"ForAMinute", std::chrono::seconds(60)},
                                    {"ForAMinuteWithANewcomer", std::chrono::seconds(60), true},
                                    {"PastTheGiveUp", std::chrono::seconds(300)},
                                    {"ForGood", std::chrono::seconds(0)}};
  std::vector<LinkRow> rows;
  for (bool legacy : {false, true}) {
    for (LostLinks const& l : lost) rows.push_back({l, legacy});
  }
  return rows;
}

std::string rowName(::testing::TestParamInfo<LinkRow> const& info) {
  return std::string(info.param.legacy ? "Legacy" : "") + info.param.lost.name;
}

class MeetingUnwrittenLinksTest : public ::testing::TestWithParam<LinkRow>,
                                  public MeetingHostileSeatFixture {
 public:
  // From now on p0's host loses each link write of p0's, neither stored nor
  // echoed, for the row's span.
  void loseP0sLinkWrites() {
    losing_since = hub.clock.MonotonicTime();
    hub.SetWriteHook([this](MeetingParticipant const& writer, std::string const& key) {
      if (!(writer == hub[0].me) || ChainLinkKeys({key}).empty() || !losing()) return;
      ++lost_writes;
      hub.host.InjectFault(key, FakeMeetingApp::WriteFault::kLoseWrite);
    });
  }
  bool losing() const {
    std::chrono::seconds const span = GetParam().lost.span;
    return span.count() == 0 ||
           hub.clock.MonotonicTime() - losing_since < std::chrono::nanoseconds(span).count();
  }

  std::atomic<std::int64_t> losing_since{0};
  std::atomic<int> lost_writes{0};
};

// p0 leads p0 to p2; its host loses every link write of p0's as the row
// says while p2 leaves (a newcomer p3 joining first). p0's host hears of it
// once at most, and only once the failures outlast the give-up; once the
// writes land, p0 and p1 (and p3) key p2's departure away; lost for good,
// p0's host is told exactly once.
TEST_P(MeetingUnwrittenLinksTest, ALeaderWhoseLinkWritesFailIsHeardAndKeysOnOnceTheyLand) {
  LostLinks const& lost = GetParam().lost;
  ratchet = !GetParam().legacy;
  ASSERT_NO_FATAL_FAILURE(start());
  loseP0sLinkWrites();
  if (lost.newcomer) enter(3, 0);
  std::uint32_t const held = leave(2, {0, 1});
  std::vector<std::size_t> const staying =
      lost.newcomer ? std::vector<std::size_t>{0, 1, 3} : std::vector<std::size_t>{0, 1};
  if (lost.span.count() == 0) {
    EXPECT_TRUE(within(std::chrono::seconds(400), [&] { return gaveUp(0); }))
        << lost_writes << " link writes lost";
    runFor(std::chrono::seconds(60), {});
    EXPECT_EQ(heartbeatFailuresTold(0), 1);
    return;
  }
  EXPECT_TRUE(
      within(lost.span + 2 * kKeyedWithin,
             [&] { return !losing() && keyedAwayFrom(staying, held) && keyed(staying, staying); }))
      << "p2 held " << held << "; p0 encrypts with " << encrypting(0) << ", p1 with "
      << encrypting(1) << " after " << lost_writes << " link writes lost";
  EXPECT_GT(lost_writes, 0);
  EXPECT_EQ(heartbeatFailuresTold(0), lost.span > std::chrono::seconds(100) ? 1 : 0);
  runFor(std::chrono::seconds(30), {});
  EXPECT_EQ(heartbeatFailuresTold(0), lost.span > std::chrono::seconds(100) ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(LostLinks, MeetingUnwrittenLinksTest, ::testing::ValuesIn(linkRows()),
                         rowName);

class MeetingTakeOverLinksTest : public ::testing::Test, public MeetingHostileSeatFixture {
 public:
  // p<i>'s host loses the next link write of p<i>'s, neither stored nor
  // echoed.
  void loseNextLinkWriteOf(std::size_t i) {
    losing = i;
    armed = true;
    hub.SetWriteHook([this](MeetingParticipant const& writer, std::string const& key) {
      if (!armed || !(writer == hub[losing].me) || ChainLinkKeys({key}).empty()) return;
      armed = false;
      hub.host.InjectFault(key, FakeMeetingApp::WriteFault::kLoseWrite);
    });
  }
  // How many of the links anybody wrote the store still holds.
  std::size_t storedLinks() {
    std::set<std::string> written;
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::string const& key : ChainLinkKeys(hub[i].app.WrittenKeys())) written.insert(key);
    }
    return static_cast<std::size_t>(std::count_if(written.begin(), written.end(), [&](auto& key) {
      return hub.host.Value(key).has_value();
    }));
  }

  std::atomic<std::size_t> losing{0};
  std::atomic<bool> armed{false};
};

// The lead moves between p0 and p1, each take-over's first link write lost:
// the take-over writes it again at the next pass. Each deletes the chain it
// took over once its heartbeat is out, so after four times as many rounds
// the store holds no more links than after the first ones.
TEST_F(MeetingTakeOverLinksTest, TakeOversWhoseLinkWritesFailLeaveNoPredecessorsChainStored) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kRounds = 3;
  std::vector<std::size_t> stored;
  for (int round = 1; round <= 4 * kRounds; ++round) {
    std::size_t const next = static_cast<std::size_t>(round % 2);
    loseNextLinkWriteOf(next);
    hub.SetLeaderAll(next);
    ASSERT_TRUE(within(kKeyedWithin,
                       [&] {
                         return !armed && storedHeartbeatIsOf(next) && keyed({0, 1, 2}, {0, 1, 2});
                       }))
        << "round " << round;
    runFor(kWakeUp, {});
    if (round % kRounds == 0) stored.push_back(storedLinks());
  }
  EXPECT_EQ(stored.back(), stored.front())
      << "links stored every " << kRounds << " rounds: " << ::testing::PrintToString(stored);
}

}  // namespace
}  // namespace jexobase
