// The elapsed-time checker under a manual clock: the allowed difference is
// inclusive, a timestamp ahead is measured from the first after a reset
// until a step shows that one came late, one behind from the reading that
// came soonest, and timestamps at the ends of the range are refused, not
// overflowed; the latest the peer's clock may read now is bounded by the
// committed reading that came soonest, plus the allowed difference.

#include "meeting/elapsed_time_checker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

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

// A reading refused as late reports the elapsed times from the soonest
// reading it is judged by, not from a reference that came later: by these
// the difference is past the allowed one.
TEST_F(ElapsedTimeCheckerTest, ALateReadingIsReportedFromTheSoonestReading) {
  clock_.Advance(seconds(10));
  checker_.SetOrCheckTimestamps(kRemoteStart);
  clock_.Advance(seconds(1));
  checker_.SetOrCheckTimestamps(kRemoteStart + 11 * kSecond);
  clock_.Advance(seconds(20));
  try {
    checker_.SetOrCheckTimestamps(kRemoteStart + 15 * kSecond);
    ADD_FAILURE() << "a reading 16 s later than the soonest was taken";
  } catch (ElapsedTimeException const& e) {
    EXPECT_EQ(e.get_remote_elapsed_duration().count(), 4 * kSecond);
    EXPECT_EQ(e.get_perceived_elapsed_duration().count(), 20 * kSecond);
  }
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

enum class Verdict { kTaken, kRefused, kCheckedOnly, kResetThenTaken };

// A reading `local_ms` after the start of the local clock of a timestamp
// `remote_ms` after the peer's start, and what the checker makes of it.
struct Read {
  std::int64_t local_ms;
  std::int64_t remote_ms;
  Verdict verdict;
};
using Reads = std::vector<Read>;

// `count` readings `every_ms` apart from (local_ms, remote_ms), the peer's
// clock moving `pace_percent` of what ours moves.
Reads Paced(std::int64_t local_ms, std::int64_t remote_ms, int count, std::int64_t every_ms,
            std::int64_t pace_percent, Verdict verdict) {
  Reads reads;
  for (int i = 0; i < count; ++i) {
    reads.push_back(
        {local_ms + i * every_ms, remote_ms + i * every_ms * pace_percent / 100, verdict});
  }
  return reads;
}

Reads Join(std::initializer_list<Reads> parts) {
  Reads reads;
  for (const Reads& part : parts) reads.insert(reads.end(), part.begin(), part.end());
  return reads;
}

// After an on-time reference, `pairs` pairs ten seconds apart: one reading
// `step_ms` past the reference, one `back_ms` past it; the first pair is
// judged `first`, the others `then`.
struct PairVerdicts {
  Verdict step;
  Verdict back;
};
Reads Alternating(std::int64_t step_ms, std::int64_t back_ms, PairVerdicts first, PairVerdicts then,
                  int pairs) {
  Reads reads{{0, 0, Verdict::kTaken}};
  for (int i = 0; i < pairs; ++i) {
    std::int64_t const at = (2 * i + 1) * 10000;
    PairVerdicts const verdicts = i == 0 ? first : then;
    reads.push_back({at, at + step_ms, verdicts.step});
    reads.push_back({at + 10000, at + 10000 + back_ms, verdicts.back});
  }
  return reads;
}

// How far past the first reading after a reset a reading may have moved
// beyond our clock, however often the reference moved.
constexpr std::int64_t kFirstBoundMs =
    kAllowed / 1000000 + std::chrono::milliseconds(ElapsedTimeChecker::kLongestFirstDelay).count();

// After an on-time reference, `steps` times: the peer's clock steps
// `step_ms` forward, then runs true for `after` readings ten seconds apart.
// Each step costs its own first reading; the next one confirms it, while
// the steps add up to no more than a first reading's lateness explains.
Reads SteppingForward(std::int64_t step_ms, int steps, int after) {
  Reads reads{{0, 0, Verdict::kTaken}};
  std::int64_t local_ms = 0;
  std::int64_t remote_ms = 0;
  for (int i = 0; i < steps; ++i) {
    local_ms += 10000;
    remote_ms += 10000 + step_ms;
    reads.push_back({local_ms, remote_ms, Verdict::kRefused});
    bool const past = remote_ms - local_ms > kFirstBoundMs;
    Reads const running_true = Paced(local_ms + 10000, remote_ms + 10000, after, 10000, 100,
                                     past ? Verdict::kRefused : Verdict::kTaken);
    reads.insert(reads.end(), running_true.begin(), running_true.end());
    local_ms += after * 10000;
    remote_ms += after * 10000;
  }
  return reads;
}

struct StepCase {
  const char* name;
  Reads reads;
};

// Feeds `reads` to a checker under a manual clock: 'T' for each reading
// taken, 'R' for each refused.
std::string Judged(const Reads& reads) {
  testing::ManualClock clock;
  ElapsedTimeChecker checker(&clock, seconds(15));
  std::int64_t local_ms = 0;
  std::string judged;
  for (const Read& read : reads) {
    clock.Advance(std::chrono::milliseconds(read.local_ms - local_ms));
    local_ms = read.local_ms;
    if (read.verdict == Verdict::kResetThenTaken) checker.Reset();
    try {
      ElapsedTimeChecker::Reading const reading =
          checker.Check(kRemoteStart + read.remote_ms * 1000000);
      if (read.verdict != Verdict::kCheckedOnly) checker.Commit(reading);
      judged += 'T';
    } catch (const ElapsedTimeException&) {
      judged += 'R';
    }
  }
  return judged;
}

std::string Listed(const Reads& reads) {
  std::string listed;
  for (const Read& read : reads) listed += read.verdict == Verdict::kRefused ? 'R' : 'T';
  return listed;
}

// Feeds `c`'s readings to a checker under a manual clock and expects each
// judged as listed.
void ExpectJudgedAsListed(const StepCase& c) {
  EXPECT_EQ(Judged(c.reads), Listed(c.reads)) << c.name;
}

constexpr Verdict T = Verdict::kTaken;
constexpr Verdict R = Verdict::kRefused;

// How late the host delivers each of ten readings, in an order that repeats.
constexpr std::int64_t kDeliveryDelayMs[] = {400, 0, 850, 150, 600, 300, 950, 50, 700, 200};

// Readings sent `gaps_ms` apart by our clock (in turn, repeating), the i-th
// read as late as `delays_ms` says (the same), of a peer's clock moving
// `pace_per_mille` of what ours moves and, from reading `step_at` on,
// `step_ms` further ahead. The step costs its own reading; every other is
// taken while the peer's clock has gained no more than the allowed
// difference on the reading it is measured from (the first, and from the
// step on the one after it), and refused once it has.
Reads DeliveredLate(const std::vector<std::int64_t>& delays_ms,
                    const std::vector<std::int64_t>& gaps_ms, std::int64_t pace_per_mille,
                    int count, int step_at, std::int64_t step_ms) {
  Reads reads;
  std::int64_t from_local = 0;
  std::int64_t from_remote = 0;
  std::int64_t at = 0;
  for (int i = 0; i < count; ++i) {
    if (i > 0) at += gaps_ms[static_cast<std::size_t>(i - 1) % gaps_ms.size()];
    std::int64_t const local = at + delays_ms[static_cast<std::size_t>(i) % delays_ms.size()];
    std::int64_t const remote =
        at * pace_per_mille / 1000 + (step_at >= 0 && i >= step_at ? step_ms : 0);
    if (i == 0 || i == step_at + 1) {
      from_local = local;
      from_remote = remote;
    }
    std::int64_t const gain = (remote - from_remote) - (local - from_local);
    reads.push_back({local, remote, i == step_at || gain > kAllowed / 1000000 ? R : T});
  }
  return reads;
}

// The same, read as late as kDeliveryDelayMs says.
Reads DeliveredUpToASecondLate(std::int64_t pace_per_mille, int count, int step_at = -1,
                               std::int64_t step_ms = 0) {
  return DeliveredLate({std::begin(kDeliveryDelayMs), std::end(kDeliveryDelayMs)}, {10000},
                       pace_per_mille, count, step_at, step_ms);
}

// `reads` with every reading from `first` on refused.
Reads RefusedFrom(Reads reads, std::size_t first) {
  for (std::size_t i = first; i < reads.size(); ++i) reads[i].verdict = R;
  return reads;
}

// Readings `every_ms` apart by the peer's clock, running true: those of the
// first `held_ms` held back and read together, `apart_ms` apart, once the
// last of them was stamped; then `after` more, each read `every_ms` after
// the one before it. Held, each is taken while it gained no more than the
// allowed difference on the first, which came latest; the first read after
// them confirms the step the held ones show.
Reads HeldAndPassedOnTogether(std::int64_t held_ms, std::int64_t every_ms, std::int64_t apart_ms,
                              int after) {
  Reads reads;
  for (std::int64_t i = 0; i * every_ms <= held_ms; ++i) {
    std::int64_t const gain = i * every_ms - i * apart_ms;
    reads.push_back({held_ms + i * apart_ms, i * every_ms, gain > kAllowed / 1000000 ? R : T});
  }
  Reads const on_time = Paced(reads.back().local_ms + every_ms, reads.back().remote_ms + every_ms,
                              after, every_ms, 100, T);
  reads.insert(reads.end(), on_time.begin(), on_time.end());
  return reads;
}

// A reference that came late is given up once a step two readings agree on
// shows it, at the cost of the step's own reading and no more however often
// the clock steps; a clock at another pace, steps back, and readings that
// are no later ones move nothing; no reading may come more than the allowed
// difference later than the soonest one taken.
TEST(ElapsedTimeCheckerStepTest, OnlyAStepTwoReadingsAgreeOnMovesTheReference) {
  StepCase const cases[] = {
      {"TheFirstCameLateBy16s",
       Join({{{16000, 0, T}, {17000, 17000, R}}, Paced(18000, 18000, 30, 1000, 100, T)})},
      {"TheFirstCameLateBy60s",
       Join({{{60000, 0, T}, {61000, 61000, R}}, Paced(62000, 62000, 30, 1000, 100, T)})},
      {"TheFirstCameLateBy60sTheNextOnesTenSecondsApart",
       Join({{{60000, 0, T}, {70000, 70000, R}}, Paced(80000, 80000, 10, 10000, 100, T)})},
      // The host holds the first back 20 s and the next 10 s: the one held
      // less is taken, and only then do readings come on time.
      {"TheFirstCameLateBy20sTheNextBy10s",
       Join({{{20000, 0, T}, {21000, 11000, T}, {22000, 22000, R}},
             Paced(23000, 23000, 10, 1000, 100, T)})},
      // A reading behind the reference (a replay, a delay) between the step
      // and the one confirming it is no evidence of the peer's clock.
      {"TheFirstCameLateARefusedReplayBetween",
       Join({{{20000, 0, T}, {21000, 21000, R}, {22000, -30000, R}},
             Paced(23000, 23000, 10, 1000, 100, T)})},
      // The same timestamp read again is no later reading.
      {"TheFirstCameLateTheStepReadAgain",
       Join({{{20000, 0, T}, {21000, 21000, R}, {21500, 21000, R}},
             Paced(22000, 22000, 10, 1000, 100, T)})},
      // A reading checked but not taken (its message refused on other
      // grounds) moves nothing and leaves the step for the next one.
      {"TheFirstCameLateTheConfirmingMessageRefused",
       Join({{{20000, 0, T}, {21000, 21000, R}, {22000, 22000, Verdict::kCheckedOnly}},
             Paced(23000, 23000, 10, 1000, 100, T)})},
      {"ADrift1_5xReadEverySecond",
       Join({Paced(0, 0, 31, 1000, 150, T), Paced(31000, 46500, 60, 1000, 150, R)})},
      {"ADrift1_5xReadEveryTenSeconds",
       Join({Paced(0, 0, 4, 10000, 150, T), Paced(40000, 60000, 20, 10000, 150, R)})},
      // The late first one is given up; the drift from the next is not.
      {"TheFirstCameLateBy20sThenADrift1_5x", Join({{{20000, 0, T}, {21000, 21000, R}},
                                                    Paced(22000, 22500, 31, 1000, 150, T),
                                                    Paced(53000, 69000, 30, 1000, 150, R)})},
      {"AStepForwardOnceThenRunningTrue", Join({Paced(0, 0, 5, 10000, 100, T),
                                                {{50000, 70000, R}},
                                                Paced(60000, 80000, 10, 10000, 100, T)})},
      // Once moved, the reference does not cover where it was: no clock
      // stepping widens what is allowed.
      {"AStepForwardThenBack", Join({Paced(0, 0, 5, 10000, 100, T),
                                     {{50000, 70000, R}, {60000, 80000, T}},
                                     Paced(70000, 70000, 10, 10000, 100, R)})},
      // Steps forward within the allowed difference leave the reference
      // where it was; readings that came more than it later than the
      // soonest one are refused.
      {"StepsWithinTheAllowedDifferenceMoveNothing",
       Join({{{0, 0, T}, {10000, 24000, T}, {20000, 20000, T}, {30000, 44000, T}},
             {{40000, 25000, R}, {50000, 35000, R}, {60000, 76000, R}}})},
      // Steps forward, each confirmed, add up to no more than a first
      // reading's lateness explains: past that they are a clock running
      // ahead, read through delays a host chose.
      {"AStepForwardTwentyTimesWithARunningTrueReadingBetween", SteppingForward(20000, 20, 1)},
      {"AStepForwardTenTimesWithThreeRunningTrueReadingsBetween", SteppingForward(60000, 10, 3)},
      // Up to its first reading past the allowed difference, a drift that
      // starts where a step would reads as the step does: only the readings
      // after it tell the two apart.
      {"ADrift3xFromWhereAStepWouldBe",
       Join({Paced(0, 0, 5, 10000, 100, T), Paced(50000, 70000, 10, 10000, 300, R)})},
      // A step four hours into the meeting, one hour, ten minutes, and at
      // once, each with readings delivered up to a second late: since the
      // step the peer's clock keeps our pace as closely as the delivery
      // allows.
      {"AStepForwardFourHoursInReadingsDeliveredUpToASecondLate",
       DeliveredUpToASecondLate(1000, 1500, 1440, 20000)},
      {"AStepForwardAnHourInReadingsDeliveredUpToASecondLate",
       DeliveredUpToASecondLate(1000, 390, 360, 20000)},
      {"AStepForwardTenMinutesInReadingsDeliveredUpToASecondLate",
       DeliveredUpToASecondLate(1000, 90, 60, 60000)},
      {"AStepForwardAtOnceReadingsDeliveredUpToASecondLate",
       DeliveredUpToASecondLate(1000, 31, 1, 20000)},
      // A clock a little fast, read through the same delivery delays: once
      // it has gained the allowed difference, the delays' spread makes no
      // reading past it look like a step the next one agrees on.
      {"ADrift1_02xReadEveryTenSecondsDeliveredUpToASecondLate",
       DeliveredUpToASecondLate(1020, 150)},
      {"ADrift1_05xReadEveryTenSecondsDeliveredUpToASecondLate",
       DeliveredUpToASecondLate(1050, 240)},
      {"ADrift1_1xReadEveryTenSecondsDeliveredUpToASecondLate",
       DeliveredUpToASecondLate(1100, 120)},
      {"ADrift1_2xReadEveryTenSecondsDeliveredUpToASecondLate", DeliveredUpToASecondLate(1200, 60)},
      // A step on top of a drift: taken while the drift has run ahead by
      // less than half the allowed difference, the drift judged afresh from
      // the step on; past that, the crossing is the drift's.
      {"AStepForwardTenMinutesIntoADrift1_001x", DeliveredUpToASecondLate(1001, 90, 60, 20000)},
      {"AStepForwardFiveMinutesIntoADrift1_02xWhichCrossesAgainLater",
       DeliveredUpToASecondLate(1020, 120, 30, 20000)},
      {"AStepForwardEightMinutesIntoADrift1_02xIsTheDrifts",
       RefusedFrom(DeliveredUpToASecondLate(1020, 80, 48, 20000), 48)},
      // The reference held back with the readings after it and passed on
      // together: the held ones read sooner and sooner, which is no drift.
      {"TheFirstAndTenAfterItHeld20sReadTogether", HeldAndPassedOnTogether(20000, 2000, 100, 30)},
      {"TheFirstAndSixAfterItHeld60sReadHalfASecondApart",
       HeldAndPassedOnTogether(60000, 10000, 500, 30)},
      // Forward and back to the reference: every step refused, as ever.
      {"AlternatingStepsForwardAndBack", Alternating(20000, 0, {R, T}, {R, T}, 10)},
      // Forward and as far back: the steps forward agree and are followed,
      // each step back is refused.
      {"AlternatingStepsAroundTheReference", Alternating(20000, -20000, {R, R}, {T, R}, 10)},
      // However late the first reading came, a reading may come only the
      // allowed difference later than the one that came soonest.
      {"TheFirstCameLateBy15sTheNextOnTimeThenOneLateBy16s",
       Join({{{15000, 0, T}},
             Paced(16000, 16000, 5, 1000, 100, T),
             {{40000, 24000, R}, {41000, 26000, T}}})},
      {"TheFirstCameLateBy10sTheNextOnTimeThenOneLateBy20s",
       {{10000, 0, T}, {11000, 11000, T}, {32000, 12000, R}, {33000, 18000, T}}},
      // Each reading that came sooner narrows the window; one that came
      // later widens nothing.
      {"ReadingsComingSoonerAndSoonerThenOnesLaterThanTheSoonestAllows",
       {{0, 0, T},
        {10000, 15000, T},
        {20000, 30000, T},
        {30000, 25000, T},
        {40000, 30000, R},
        {50000, 45000, T}}},
      // Only a reading taken narrows it.
      {"ASoonerReadingNotTakenNarrowsNothing",
       {{0, 0, T}, {10000, 24000, Verdict::kCheckedOnly}, {20000, 10000, T}}},
      // A step forward that a later reading confirms narrows the window to
      // it, as any reading that came sooner does.
      {"TheFirstCameLateBy40sTheNextOnTimeThenOneLateBy16s",
       Join({{{40000, 0, T}, {41000, 41000, R}},
             Paced(42000, 42000, 5, 1000, 100, T),
             {{63000, 47000, R}, {64000, 49000, T}}})},
      // A step seen before a reset confirms nothing after it.
      {"AResetForgetsTheStep",
       {{0, 0, T},
        {1000, 21000, R},
        {2000, 2000, Verdict::kResetThenTaken},
        {3000, 23000, R},
        {4000, 24000, T}}},
  };
  for (const StepCase& c : cases) ExpectJudgedAsListed(c);
}

// Readings `every_ms` apart by the peer's clock, running true, the first
// held back `held_ms` and the ones after it passed on `apart_ms` apart until
// the host caught up, then each read as it is stamped; `after` more on time.
// Each is taken while it gained no more than the allowed difference on the
// first, and the step the caught-up ones show costs at most `cost` readings.
struct CatchUp {
  Reads reads;
  std::size_t cost;
};
CatchUp CaughtUpSlowly(std::int64_t held_ms, std::int64_t every_ms, std::int64_t apart_ms,
                       int after, std::size_t cost) {
  Reads reads;
  std::int64_t local_ms = held_ms;
  std::int64_t remote_ms = 0;
  for (; local_ms > remote_ms; local_ms += apart_ms, remote_ms += every_ms) {
    std::int64_t const gain = remote_ms - (local_ms - held_ms);
    reads.push_back({local_ms, remote_ms, gain > kAllowed / 1000000 ? R : T});
  }
  Reads const on_time = Paced(remote_ms, remote_ms, after, every_ms, 100, T);
  reads.insert(reads.end(), on_time.begin(), on_time.end());
  return {reads, cost};
}

// A first reading that came late, a host that caught up slowly after it,
// and readings missed on the way are a history no drift shows: the clock
// kept our pace once they settled, so they keep no later step refused, and
// cost the sound leader a few readings at most, never its lead.
TEST(ElapsedTimeCheckerStepTest, ALateStartKeepsNoLaterStepRefused) {
  struct Case {
    const char* name;
    CatchUp c;
  };
  // The first `late_ms` late and the next `missed` missed, then on time
  // ten seconds apart; ten minutes in the clock steps 20 s forward.
  auto const lateThenAStep = [](std::int64_t late_ms, int missed) {
    std::int64_t const next = (1 + missed) * 10000;
    return CatchUp{Join({{{late_ms, 0, T}},
                         Paced(next, next, 60, 10000, 100, T),
                         {{next + 600000, next + 620000, R}},
                         Paced(next + 610000, next + 630000, 30, 10000, 100, T)}),
                   0};
  };
  Case const cases[] = {
      {"TheFirstCameLateBy8sTheNextMissedThenAStep", lateThenAStep(8000, 1)},
      {"TheFirstCameLateBy9sTheNextMissedThenAStep", lateThenAStep(9000, 1)},
      {"TheFirstCameLateBy10sTwoMissedThenAStep", lateThenAStep(10000, 2)},
      {"TheFirstCameLateBy9sThenAStep", lateThenAStep(9000, 0)},
      {"HeldFor30sThenPassedOnHalfAsFastAsStamped", CaughtUpSlowly(30000, 10000, 5000, 30, 3)},
      {"HeldFor40sThenPassedOnAThirdFasterThanStamped", CaughtUpSlowly(40000, 10000, 7500, 30, 4)},
      {"HeldFor20sThenReadEverySecondOfTwoStamped", CaughtUpSlowly(20000, 2000, 1000, 60, 8)},
  };
  for (const Case& c : cases) {
    std::string const listed = Listed(c.c.reads);
    std::string const judged = Judged(c.c.reads);
    // Past the listed refusals, at most `cost` more, and then none.
    std::size_t const refused_from = listed.find('R');
    std::size_t const taken_again =
        judged.find('T', refused_from == std::string::npos ? 0 : refused_from);
    EXPECT_EQ(judged.substr(0, refused_from), listed.substr(0, refused_from)) << c.name;
    if (taken_again == std::string::npos) {
      ADD_FAILURE() << c.name << " refused for good: " << judged;
      continue;
    }
    EXPECT_LE(taken_again, listed.find('T', refused_from) + c.c.cost) << c.name << " " << judged;
    EXPECT_EQ(judged.find('R', taken_again), std::string::npos) << c.name << " " << judged;
  }
}

// Readings delivered up to a second late, the delays drawn in any order,
// sent ten seconds apart (the leader's heartbeat), two (a list changing at
// each of its wake-ups) or anything from a tenth of a second (a heartbeat
// forced at once) to eleven (the heartbeat a second late): no drift is
// taken past the allowed difference, however fast, and a step costs its own
// reading and, through readings sent closer than the delays vary, at most a
// few after it.
TEST(ElapsedTimeCheckerStepTest, DeliveryDelaysOfUpToASecondInAnyOrder) {
  constexpr std::int64_t kDrawnGaps = 0;
  struct Clock {
    const char* name;
    std::int64_t every_ms;
    std::int64_t pace_per_mille;
    int count;
    int step_at;
  };
  Clock const clocks[] = {
      {"ADrift1_02x", 10000, 1020, 150, -1},
      {"ADrift1_05x", 10000, 1050, 80, -1},
      {"ADrift1_1x", 10000, 1100, 50, -1},
      {"ADrift1_2x", 10000, 1200, 40, -1},
      {"AStepForwardAtOnce", 10000, 1000, 31, 1},
      {"AStepForwardTenMinutesIn", 10000, 1000, 90, 60},
      {"AStepForwardAnHourIn", 10000, 1000, 390, 360},
      {"ADrift1_5xReadEveryTwoSeconds", 2000, 1500, 60, -1},
      {"ADrift2xReadEveryTwoSeconds", 2000, 2000, 60, -1},
      {"ADrift3xReadEveryTwoSeconds", 2000, 3000, 60, -1},
      {"ADrift4xReadEveryTwoSeconds", 2000, 4000, 60, -1},
      {"ADrift8xReadEveryTwoSeconds", 2000, 8000, 60, -1},
      {"ADrift2xReadAtAnyGap", kDrawnGaps, 2000, 60, -1},
      {"ADrift3xReadAtAnyGap", kDrawnGaps, 3000, 60, -1},
      {"ADrift5xReadAtAnyGap", kDrawnGaps, 5000, 60, -1},
      {"AStepForwardAtOnceReadEveryTwoSeconds", 2000, 1000, 60, 1},
      {"AStepForwardTenMinutesInReadEveryTwoSeconds", 2000, 1000, 330, 300},
      {"AStepForwardAtOnceReadAtAnyGap", kDrawnGaps, 1000, 60, 1},
      {"AStepForwardTenMinutesInReadAtAnyGap", kDrawnGaps, 1000, 200, 120},
  };
  for (const Clock& c : clocks) {
    for (unsigned seed = 1; seed <= 50; ++seed) {
      std::mt19937 draws(seed);
      std::uniform_int_distribution<std::int64_t> late_ms(0, 1000);
      std::uniform_int_distribution<std::int64_t> gap_ms(100, 11000);
      std::vector<std::int64_t> delays_ms(static_cast<std::size_t>(c.count));
      for (std::int64_t& delay : delays_ms) delay = late_ms(draws);
      std::vector<std::int64_t> gaps_ms{c.every_ms};
      if (c.every_ms == kDrawnGaps) {
        gaps_ms.resize(static_cast<std::size_t>(c.count));
        for (std::int64_t& gap : gaps_ms) gap = gap_ms(draws);
      }
      std::string const name = std::string(c.name) + " seed " + std::to_string(seed);
      Reads const reads =
          DeliveredLate(delays_ms, gaps_ms, c.pace_per_mille, c.count, c.step_at, 20000);
      if (c.every_ms == 10000 || c.step_at < 0) {
        ExpectJudgedAsListed({name.c_str(), reads});
        continue;
      }
      // Sent closer than the delays vary, the readings after a step may
      // read as a drift for a few more: at most four of them, far fewer
      // than a leader is given up for, and none once one is taken.
      std::string const judged = Judged(reads);
      std::size_t const step = static_cast<std::size_t>(c.step_at);
      std::size_t const taken_again = judged.find('T', step);
      EXPECT_EQ(judged.substr(0, step), Listed(reads).substr(0, step)) << name;
      EXPECT_NE(taken_again, std::string::npos) << name;
      EXPECT_LE(taken_again, step + 5) << name << " " << judged;
      EXPECT_EQ(judged.find('R', taken_again), std::string::npos) << name << " " << judged;
    }
  }
}

// A clock read every two seconds, its first readings held back `held_ms`
// and passed on together, then each read up to a second late: the late
// start settles once, as any late start does. A clock at our pace is taken
// again a few readings after the host stopped holding them and never
// refused after; a fast one hides what it gained while held, and from there
// may run ahead by the allowed difference (and a second's delivery) at most.
TEST(ElapsedTimeCheckerStepTest, AClockWhoseFirstReadingsWereHeldBackSettlesOnce) {
  struct Case {
    const char* name;
    std::int64_t pace_per_mille;
    std::int64_t held_ms;
  };
  Case const cases[] = {
      {"TwiceOurPaceHeld14s", 2000, 14000}, {"TwiceOurPaceHeld30s", 2000, 30000},
      {"1_5xHeld14s", 1500, 14000},         {"1_5xHeld30s", 1500, 30000},
      {"OurPaceHeld30s", 1000, 30000},      {"OurPaceHeld60s", 1000, 60000},
  };
  for (const Case& c : cases) {
    for (unsigned seed = 1; seed <= 50; ++seed) {
      std::mt19937 draws(seed);
      std::uniform_int_distribution<std::int64_t> late_ms(0, 1000);
      std::int64_t const gained_while_held_ms = c.held_ms * (c.pace_per_mille - 1000) / 1000;
      Reads reads;
      std::int64_t local_ms = 0;
      for (std::int64_t i = 0; i < 60; ++i) {
        std::int64_t const sent_ms = i * 2000;
        local_ms = std::max(sent_ms + late_ms(draws), i == 0 ? c.held_ms : local_ms + 50);
        std::int64_t const gain_ms = sent_ms * (c.pace_per_mille - 1000) / 1000;
        bool const past = gain_ms > gained_while_held_ms + kAllowed / 1000000 + 1000;
        reads.push_back({local_ms, sent_ms * c.pace_per_mille / 1000, past ? R : T});
      }
      std::string const judged = Judged(reads);
      std::string const name = std::string(c.name) + " seed " + std::to_string(seed) + " " + judged;
      if (c.pace_per_mille > 1000) {
        EXPECT_EQ(judged.find('T', Listed(reads).find('R')), std::string::npos) << name;
        continue;
      }
      // Held, the readings past the allowed difference from the first are
      // refused; the first sent once the host stopped holding them is
      // `on_time`, and at most four after it may be refused too.
      std::size_t const on_time = static_cast<std::size_t>(c.held_ms / 2000);
      std::size_t const taken_again = judged.find('T', judged.find('R'));
      EXPECT_LE(taken_again, on_time + 5) << name;
      EXPECT_EQ(judged.find('R', taken_again), std::string::npos) << name;
    }
  }
}

// A clock a little fast read every two seconds, each reading up to a second
// late, whose readings the host holds back `hold_ms` a minute into the
// meeting and passes on together: the hold shows nothing of the clock's
// pace, so no reading is taken that gained more than the allowed difference
// (and a second's delivery) on the first, which came on time. A clock at
// our pace is taken again from the first reading sent after the hold.
TEST(ElapsedTimeCheckerStepTest, AHoldInTheMeetingHidesNoDrift) {
  for (std::int64_t const pace_per_mille : {1000, 1200, 1500, 2000}) {
    for (std::int64_t const hold_ms : {10000, 20000, 30000}) {
      for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 draws(seed);
        std::uniform_int_distribution<std::int64_t> late_ms(0, 1000);
        Reads reads;
        std::vector<std::int64_t> gains_ms;
        std::int64_t local_ms = 0;
        for (std::int64_t i = 0; i < 80; ++i) {
          std::int64_t const sent_ms = i * 2000;
          bool const held = sent_ms >= 60000 && sent_ms < 60000 + hold_ms;
          std::int64_t const at_ms = held ? 60000 + hold_ms : sent_ms + late_ms(draws);
          local_ms = std::max(at_ms, i == 0 ? at_ms : local_ms + 50);
          std::int64_t const remote_ms = sent_ms * pace_per_mille / 1000;
          reads.push_back({local_ms, remote_ms, T});
          gains_ms.push_back(remote_ms - (local_ms - reads.front().local_ms));
        }
        std::string const judged = Judged(reads);
        std::size_t const after_hold = static_cast<std::size_t>((60000 + hold_ms) / 2000);
        for (std::size_t i = 0; i < judged.size(); ++i) {
          bool const past = gains_ms[i] > kAllowed / 1000000 + 1000;
          bool const kept_pace_after_hold = pace_per_mille == 1000 && i >= after_hold;
          EXPECT_FALSE((judged[i] == 'T' && past) || (judged[i] == 'R' && kept_pace_after_hold))
              << "pace " << pace_per_mille << " hold " << hold_ms << " seed " << seed << " reading "
              << i << " " << judged;
        }
      }
    }
  }
}

// A hostile host delivers each reading when it likes, never before the one
// delivered before it: the least of a few delays, from none to most of a
// minute, that gets the reading taken (or none when no delay does); the
// same after holding the readings back for half a minute every minute and
// passing them on together, so that each hold reads as a step; delays
// drawn up to twice the spacing; or delays of up to two seconds on readings
// sent one to three seconds apart (a busy host at each of a list's changes),
// in a hundred drawn orders. The first reading comes on time. Whatever
// the host chooses, no reading is taken that moved past the first by more
// than the allowed difference and the longest a first reading may come
// late, nor one that came more than the allowed difference later than the
// soonest taken before it (a clock at half our pace, or running backwards).
TEST(ElapsedTimeCheckerStepTest, AHostChoosingEachDelayHidesNoDrift) {
  enum class Host {
    kLeastDelayThatPasses,
    kHoldsBeforeEachStep,
    kJitterOverTheSpacing,
    kLateUpToTwoSecondsOneToThreeApart
  };
  struct Case {
    const char* name;
    Host host;
    std::int64_t pace_per_mille;
    std::int64_t every_ms;
    int count;
    unsigned orders = 1;
  };
  Case const cases[] = {
      {"LeastDelay1_2xEverySecond", Host::kLeastDelayThatPasses, 1200, 1000, 200},
      {"LeastDelay1_2xEveryTenSeconds", Host::kLeastDelayThatPasses, 1200, 10000, 40},
      {"LeastDelay1_5xEveryTwoSeconds", Host::kLeastDelayThatPasses, 1500, 2000, 60},
      {"LeastDelay2xEveryTenSeconds", Host::kLeastDelayThatPasses, 2000, 10000, 20},
      {"LeastDelay3xEverySecond", Host::kLeastDelayThatPasses, 3000, 1000, 30},
      {"LeastDelayHalfOurPaceEverySecond", Host::kLeastDelayThatPasses, 500, 1000, 100},
      {"LeastDelayBackwardsEverySecond", Host::kLeastDelayThatPasses, -1000, 1000, 60},
      {"Holds1_2xEveryTwoSeconds", Host::kHoldsBeforeEachStep, 1200, 2000, 300},
      {"Holds2xEveryTwoSeconds", Host::kHoldsBeforeEachStep, 2000, 2000, 150},
      {"Holds2xEveryTenSeconds", Host::kHoldsBeforeEachStep, 2000, 10000, 60},
      {"HoldsHalfOurPaceEveryTwoSeconds", Host::kHoldsBeforeEachStep, 500, 2000, 100},
      {"Jitter1_2xEverySecond", Host::kJitterOverTheSpacing, 1200, 1000, 400},
      {"Jitter2xEveryTwoSeconds", Host::kJitterOverTheSpacing, 2000, 2000, 200},
      {"Jitter3xEverySecond", Host::kJitterOverTheSpacing, 3000, 1000, 200},
      {"JitterBackwardsEverySecond", Host::kJitterOverTheSpacing, -1000, 1000, 60},
      {"TwoSecondsLate2_5xOneToThreeApart", Host::kLateUpToTwoSecondsOneToThreeApart, 2500, 0, 60,
       100},
      {"TwoSecondsLate3xOneToThreeApart", Host::kLateUpToTwoSecondsOneToThreeApart, 3000, 0, 60,
       100},
      {"TwoSecondsLate3_5xOneToThreeApart", Host::kLateUpToTwoSecondsOneToThreeApart, 3500, 0, 60,
       100},
      {"TwoSecondsLate4xOneToThreeApart", Host::kLateUpToTwoSecondsOneToThreeApart, 4000, 0, 60,
       100},
  };
  constexpr std::int64_t kDelaysMs[] = {0, 300, 1000, 3000, 10000, 20000, 45000};
  constexpr std::int64_t kHoldEveryMs = 60000;
  constexpr std::int64_t kHoldMs = 30000;
  for (const Case& c : cases) {
    for (unsigned order = 0; order < c.orders; ++order) {
      std::mt19937 draws(7 + order);
      std::uniform_int_distribution<std::int64_t> jitter_ms(0, 2 * c.every_ms);
      std::uniform_int_distribution<std::int64_t> late_ms(0, 2000);
      std::uniform_int_distribution<std::int64_t> gap_ms(1000, 3000);
      Reads reads;
      std::int64_t sent_ms = 0;
      for (int i = 0; i < c.count; ++i) {
        if (i > 0) sent_ms += c.every_ms > 0 ? c.every_ms : gap_ms(draws);
        Read read{sent_ms, sent_ms * c.pace_per_mille / 1000, T};
        std::int64_t const earliest_ms = reads.empty() ? 0 : reads.back().local_ms + 100;
        bool const held = sent_ms % kHoldEveryMs >= kHoldEveryMs - kHoldMs;
        if (reads.empty()) {
          reads.push_back(read);
          continue;
        }
        if (c.host == Host::kJitterOverTheSpacing) {
          read.local_ms = std::max(earliest_ms, sent_ms + jitter_ms(draws));
        } else if (c.host == Host::kLateUpToTwoSecondsOneToThreeApart) {
          read.local_ms = std::max(earliest_ms, sent_ms + late_ms(draws));
        } else if (c.host == Host::kHoldsBeforeEachStep && held) {
          read.local_ms = std::max(earliest_ms, (sent_ms / kHoldEveryMs + 1) * kHoldEveryMs);
        } else {
          for (std::int64_t const delay_ms : kDelaysMs) {
            read.local_ms = std::max(earliest_ms, sent_ms + delay_ms);
            reads.push_back(read);
            bool const taken = Judged(reads).back() == 'T';
            reads.pop_back();
            if (taken) break;
            read.local_ms = std::max(earliest_ms, sent_ms);
          }
        }
        reads.push_back(read);
      }
      std::string const judged = Judged(reads);
      std::int64_t soonest_lag_ms = reads.front().local_ms - reads.front().remote_ms;
      for (std::size_t i = 0; i < judged.size(); ++i) {
        if (judged[i] != 'T') continue;
        std::int64_t const lag_ms = reads[i].local_ms - reads[i].remote_ms;
        EXPECT_LE(-lag_ms, kFirstBoundMs) << c.name << " reading " << i << " " << judged;
        EXPECT_LE(lag_ms - soonest_lag_ms, kAllowed / 1000000)
            << c.name << " reading " << i << " " << judged;
        soonest_lag_ms = std::min(soonest_lag_ms, lag_ms);
      }
    }
  }
}

// Four hours of a clock at our pace read every ten seconds, each up to a
// second late, the host holding the readings back half a minute every
// twenty minutes and passing them on together: however long the meeting,
// every reading sent after a hold is taken, and of those held only the ones
// that came more than the allowed difference later than the soonest are
// refused. A first reading held 40 s costs a few readings after it, once.
TEST(ElapsedTimeCheckerStepTest, HoursOfHoldsTakeAClockAtOurPaceAfterEachHold) {
  constexpr std::int64_t kEveryMs = 10000;
  constexpr std::int64_t kHoldEveryMs = 1200000;
  constexpr std::int64_t kHoldMs = 30000;
  constexpr int kCount = 4 * 360;
  for (std::int64_t const first_held_ms : {std::int64_t{0}, std::int64_t{40000}}) {
    std::mt19937 draws(11);
    std::uniform_int_distribution<std::int64_t> late_ms(0, 1000);
    Reads reads;
    std::vector<std::int64_t> delays_ms;
    for (int i = 0; i < kCount; ++i) {
      std::int64_t const sent_ms = i * kEveryMs;
      std::int64_t const in_period_ms = sent_ms % kHoldEveryMs;
      bool const held = sent_ms > 0 && in_period_ms >= kHoldEveryMs - kHoldMs;
      std::int64_t at_ms = sent_ms + late_ms(draws);
      if (held) at_ms = sent_ms - in_period_ms + kHoldEveryMs;
      if (i == 0) at_ms = first_held_ms;
      if (!reads.empty()) at_ms = std::max(at_ms, reads.back().local_ms + 100);
      reads.push_back({at_ms, sent_ms, T});
      delays_ms.push_back(at_ms - sent_ms);
    }
    std::string const judged = Judged(reads);
    std::size_t const settled = first_held_ms > 0 ? 6 : 1;
    for (std::size_t i = settled; i < judged.size(); ++i) {
      bool const late = delays_ms[i] > kAllowed / 1000000 + 1000;
      bool const on_time = delays_ms[i] <= 1000;
      EXPECT_FALSE((judged[i] == 'R' && on_time) || (judged[i] == 'T' && late))
          << "first held " << first_held_ms << " ms, reading " << i << " delayed " << delays_ms[i]
          << " ms: " << judged.substr(i > 20 ? i - 20 : 0, 40);
    }
  }
}

}  // namespace
}  // namespace jexobase
