// The elapsed-time checker under a manual clock: the allowed difference is
// inclusive, every check measures from the first timestamp after a reset,
// and timestamps at the ends of the range are refused, not overflowed; the
// latest the peer's clock may read now is bounded by the committed reading
// that came soonest, plus the allowed difference.

#include "meeting/elapsed_time_checker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "core/elapsed_time_exception.h"
#include "support/manual_clock.h"

namespace jexobase {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kSecond = 1000000000LL;
constexpr std::int64_t kAllowed = 15 * kSecond;
constexpr std::int64_t kRemoteStart = 77 * kSecond;

class ElapsedTimeCheckerTest : public ::testing::Test {
 protected:
  testing::ManualClock clock_;
  ElapsedTimeChecker checker_{&clock_, seconds(15)};
};

TEST_F(ElapsedTimeCheckerTest, TheAllowedDifferenceIsInclusive) {
  struct Case {
    std::int64_t remote_elapsed;
    std::int64_t local_elapsed;
    bool passes;
  };
  Case const cases[] = {
      {0, 0, true},
      {kAllowed, 0, true},
      {kAllowed + 1, 0, false},
      {0, kAllowed, true},
      {0, kAllowed + 1, false},
      {20 * kSecond, 5 * kSecond, true},
      {-kAllowed - 1, 0, false},
  };
  for (auto const& c : cases) {
    checker_.Reset();
    checker_.SetOrCheckTimestamps(kRemoteStart);
    clock_.Advance(nanoseconds(c.local_elapsed));
    if (c.passes) {
      EXPECT_NO_THROW(checker_.SetOrCheckTimestamps(kRemoteStart + c.remote_elapsed))
          << c.remote_elapsed << " " << c.local_elapsed;
      continue;
    }
    try {
      checker_.SetOrCheckTimestamps(kRemoteStart + c.remote_elapsed);
      ADD_FAILURE() << "no exception for " << c.remote_elapsed << " " << c.local_elapsed;
    } catch (ElapsedTimeException const& e) {
      EXPECT_EQ(e.get_remote_elapsed_duration().count(), c.remote_elapsed);
      EXPECT_EQ(e.get_perceived_elapsed_duration().count(), c.local_elapsed);
      EXPECT_EQ(e.get_max_elapsed_time_diff(), seconds(15));
    }
  }
}

TEST_F(ElapsedTimeCheckerTest, ChecksMeasureFromTheFirstTimestampAfterAReset) {
  checker_.SetOrCheckTimestamps(kRemoteStart);
  clock_.Advance(seconds(10));
  checker_.SetOrCheckTimestamps(kRemoteStart + 20 * kSecond);
  // Measured from the last check this would pass; from the first it does not.
  clock_.Advance(seconds(10));
  EXPECT_THROW(checker_.SetOrCheckTimestamps(kRemoteStart + 36 * kSecond), ElapsedTimeException);

  checker_.Reset();
  checker_.SetOrCheckTimestamps(0);
  clock_.Advance(seconds(1));
  EXPECT_NO_THROW(checker_.SetOrCheckTimestamps(kSecond));
}

TEST_F(ElapsedTimeCheckerTest, TimestampsAtTheEndsOfTheRangeAreRefused) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  checker_.SetOrCheckTimestamps(kMin);
  EXPECT_THROW(checker_.SetOrCheckTimestamps(kMax), ElapsedTimeException);
  checker_.Reset();
  checker_.SetOrCheckTimestamps(kMax);
  EXPECT_THROW(checker_.SetOrCheckTimestamps(kMin), ElapsedTimeException);
  EXPECT_NO_THROW(checker_.SetOrCheckTimestamps(kMax));
}

TEST_F(ElapsedTimeCheckerTest, TheLatestPeerTimeNowIsBoundedByTheReadingThatCameSoonest) {
  EXPECT_FALSE(checker_.LatestPeerTimeNow());
  // Read 3 s after it was taken, then one read 1 s after, then a late one:
  // the peer's clock now is at least what the 1 s reading gives, and at most
  // the allowed difference past it.
  clock_.Advance(seconds(3));
  checker_.SetOrCheckTimestamps(kRemoteStart);
  clock_.Advance(seconds(5));
  checker_.SetOrCheckTimestamps(kRemoteStart + 7 * kSecond);
  clock_.Advance(seconds(4));
  checker_.SetOrCheckTimestamps(kRemoteStart + 8 * kSecond);
  clock_.Advance(seconds(2));
  EXPECT_EQ(checker_.LatestPeerTimeNow(), kRemoteStart + 13 * kSecond + kAllowed);
  // A checked reading not committed bounds nothing.
  (void)checker_.Check(kRemoteStart + 14 * kSecond);
  EXPECT_EQ(checker_.LatestPeerTimeNow(), kRemoteStart + 13 * kSecond + kAllowed);
  checker_.Reset();
  EXPECT_FALSE(checker_.LatestPeerTimeNow());
}

// The first heartbeat after a leader change reaches this device 20 s after
// its leader stamped it (its host held it back, as any host may); every later
// one comes as soon as it is stamped, one a second. Those later ones keep to
// this clock's pace among themselves, so the late first one must not judge
// them for good: at most the first few may be refused, or the follower hears
// nothing of its leader until the next leader change.
TEST_F(ElapsedTimeCheckerTest, AFirstReadingThatCameLateRefusesLaterOnesOnTimeOnlyForAWhile) {
  clock_.Advance(seconds(20));
  checker_.SetOrCheckTimestamps(kRemoteStart);
  int refused = 0;
  for (std::int64_t i = 1; i <= 60; ++i) {
    clock_.Advance(seconds(1));
    try {
      checker_.SetOrCheckTimestamps(kRemoteStart + (20 + i) * kSecond);
    } catch (const ElapsedTimeException&) {
      ++refused;
    }
  }
  EXPECT_LE(refused, 3);
}

}  // namespace
}  // namespace jexobase
