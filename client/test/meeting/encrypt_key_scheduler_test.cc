#include "meeting/encrypt_key_scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/internal_error_matchers.h"
#include "support/manual_clock.h"

namespace jexobase {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using testing_util::ThrowsInternalError;

constexpr nanoseconds kNow{0};

class EncryptKeySchedulerTest : public ::testing::Test {
 protected:
  void ExpectDecryptable(uint32_t generation) {
    EXPECT_NO_THROW(scheduler_->CheckGenerationForDecrypt(generation)) << generation;
  }
  void ExpectTooOld(uint32_t generation) {
    EXPECT_THROW(scheduler_->CheckGenerationForDecrypt(generation), InternalError) << generation;
  }

  testing::ManualClock clock_;
  std::unique_ptr<EncryptKeyScheduler> scheduler_ = encryptKeySchedulerFactory(&clock_);
};

TEST_F(EncryptKeySchedulerTest, FreshSchedulerUsesGenerationZero) {
  EXPECT_EQ(scheduler_->GetGenerationForEncrypt(), 0u);
  EXPECT_THAT(scheduler_->GetGenerationsForPPKEncrypt(), ElementsAre(0u));
  ExpectDecryptable(0);
  EXPECT_THAT([&] { scheduler_->CheckGenerationForDecrypt(256); },
              ThrowsInternalError<InternalError>(
                  2, 68,
                  "meeting key gen=0x00000100 is too old to be used for decryption: "
                  "in_use_gen: 0x00000000"));
}

TEST_F(EncryptKeySchedulerTest, RetiredGenerationDecryptsForTenSecondsDeadlineIncluded) {
  scheduler_->Schedule(256, kNow);
  scheduler_->Schedule(512, kNow);
  EXPECT_EQ(scheduler_->GetGenerationForEncrypt(), 512u);

  clock_.Advance(seconds(10));
  ExpectDecryptable(256);
  ExpectDecryptable(512);
  clock_.Advance(nanoseconds(1));
  ExpectTooOld(256);
  ExpectDecryptable(512);
  // A generation higher than every accepted one is refused the same way.
  EXPECT_THAT([&] { scheduler_->CheckGenerationForDecrypt(513); },
              ThrowsInternalError<InternalError>(
                  2, 68,
                  "meeting key gen=0x00000201 is too old to be used for decryption: "
                  "in_use_gen: 0x00000200"));
}

TEST_F(EncryptKeySchedulerTest, DelayedGenerationTakesOverAtItsSwitchTime) {
  scheduler_->Schedule(256, kNow);
  scheduler_->Schedule(512, seconds(5));

  clock_.Advance(seconds(5) - nanoseconds(1));
  EXPECT_EQ(scheduler_->GetGenerationForEncrypt(), 256u);
  EXPECT_THAT(scheduler_->GetGenerationsForPPKEncrypt(), ElementsAre(256u, 512u));
  for (uint32_t generation : {256u, 257u, 300u, 511u, 512u}) {
    ExpectDecryptable(generation);
  }
  ExpectTooOld(513);
  ExpectTooOld(255);

  clock_.Advance(nanoseconds(1));
  EXPECT_EQ(scheduler_->GetGenerationForEncrypt(), 512u);
  EXPECT_THAT(scheduler_->GetGenerationsForPPKEncrypt(), ElementsAre(512u));
  // The window between the two closes with the switch.
  ExpectTooOld(300);

  clock_.Advance(seconds(10));
  ExpectDecryptable(256);
  clock_.Advance(nanoseconds(1));
  ExpectTooOld(256);
}

// A step of the civil clock (a time server's correction) between a rekey
// and its switch moves neither the switch nor the retired key's window:
// set back, the device would go on encrypting with the key the rekey
// replaced (one a departed member holds) for the length of the step; set
// forward, it would switch at once and refuse the retired key's media still
// on its way.
TEST(EncryptKeySchedulerCivilStepTest, AStepOfTheCivilClockMovesNeitherTheSwitchNorTheWindow) {
  for (const std::chrono::hours step : {std::chrono::hours(-1), std::chrono::hours(1)}) {
    SCOPED_TRACE(step.count());
    testing::ManualClock clock;
    auto scheduler = encryptKeySchedulerFactory(&clock);
    scheduler->Schedule(256, kNow);
    scheduler->Schedule(512, seconds(5));
    clock.StepCivilTime(step);

    clock.Advance(seconds(5) - nanoseconds(1));
    EXPECT_EQ(scheduler->GetGenerationForEncrypt(), 256u);
    clock.Advance(nanoseconds(1));
    EXPECT_EQ(scheduler->GetGenerationForEncrypt(), 512u);
    clock.Advance(seconds(10));
    EXPECT_NO_THROW(scheduler->CheckGenerationForDecrypt(256));
    clock.Advance(nanoseconds(1));
    EXPECT_THROW(scheduler->CheckGenerationForDecrypt(256), InternalError);
  }
}

TEST_F(EncryptKeySchedulerTest, OlderGenerationIsRefusedNamingThePendingOne) {
  scheduler_->Schedule(256, kNow);
  scheduler_->Schedule(512, seconds(5));

  EXPECT_THAT(
      [&] { scheduler_->Schedule(300, seconds(1)); },
      ThrowsInternalError<InternalError>(1, 67,
                                         "attempting to schedule a older generation. gen=0000012c; "
                                         "in_use_gen_=00000100; pending_encrypting_gen_=00000200"));
  EXPECT_THAT(scheduler_->GetGenerationsForPPKEncrypt(), ElementsAre(256u, 512u));
}

TEST_F(EncryptKeySchedulerTest, LaterPendingGenerationReplacesTheEarlierOne) {
  scheduler_->Schedule(256, kNow);
  scheduler_->Schedule(512, seconds(5));
  clock_.Advance(seconds(1));
  scheduler_->Schedule(768, seconds(1));
  EXPECT_THAT(scheduler_->GetGenerationsForPPKEncrypt(), ElementsAre(256u, 768u));

  clock_.Advance(seconds(1));
  EXPECT_EQ(scheduler_->GetGenerationForEncrypt(), 768u);
  clock_.Advance(seconds(5));
  EXPECT_EQ(scheduler_->GetGenerationForEncrypt(), 768u);
  // 512 was never in use, so it has no retirement window either.
  ExpectTooOld(512);
  ExpectDecryptable(256);
}

TEST_F(EncryptKeySchedulerTest, OlderGenerationWithNothingPendingNamesNullptr) {
  scheduler_->Schedule(512, kNow);
  EXPECT_THAT([&] { scheduler_->Schedule(256, kNow); },
              ThrowsInternalError<InternalError>(
                  1, 67,
                  "attempting to schedule a older generation. gen=00000100; "
                  "in_use_gen_=00000200; pending_encrypting_gen_=<nullptr>"));
  EXPECT_EQ(scheduler_->GetGenerationForEncrypt(), 512u);
}

TEST_F(EncryptKeySchedulerTest, ImmediateScheduleDropsThePendingGeneration) {
  scheduler_->Schedule(512, seconds(5));
  scheduler_->Schedule(768, kNow);
  EXPECT_THAT(scheduler_->GetGenerationsForPPKEncrypt(), ElementsAre(768u));
  clock_.Advance(seconds(6));
  EXPECT_EQ(scheduler_->GetGenerationForEncrypt(), 768u);
  ExpectTooOld(512);
}

TEST_F(EncryptKeySchedulerTest, SameGenerationMayBeScheduledAgain) {
  scheduler_->Schedule(256, kNow);
  EXPECT_NO_THROW(scheduler_->Schedule(256, kNow));
  scheduler_->Schedule(512, seconds(5));
  EXPECT_NO_THROW(scheduler_->Schedule(512, seconds(1)));
  clock_.Advance(seconds(1));
  EXPECT_EQ(scheduler_->GetGenerationForEncrypt(), 512u);
}

// Whoever repeats the announcement of the pending generation, however
// often, cannot put its switch off; an earlier switch still applies.
TEST_F(EncryptKeySchedulerTest, PendingGenerationAnnouncedAgainNeverSwitchesLater) {
  struct Again {
    nanoseconds after;
    nanoseconds delay;
  };
  struct Case {
    const char* name;
    std::vector<Again> again;
    nanoseconds due;
  };
  const Case cases[] = {
      {"once, later", {{kNow, seconds(5)}}, seconds(2)},
      {"every half second",
       {{milliseconds(500), seconds(2)},
        {milliseconds(500), seconds(2)},
        {milliseconds(500), seconds(2)}},
       seconds(2)},
      {"earlier", {{kNow, seconds(1)}}, seconds(1)},
      {"earlier, then later", {{kNow, seconds(1)}, {kNow, seconds(9)}}, seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ManualClock clock;
    auto scheduler = encryptKeySchedulerFactory(&clock);
    scheduler->Schedule(256, kNow);
    scheduler->Schedule(512, seconds(2));
    nanoseconds elapsed{0};
    for (const Again& again : c.again) {
      clock.Advance(again.after);
      elapsed += again.after;
      scheduler->Schedule(512, again.delay);
    }
    clock.Advance(c.due - elapsed - nanoseconds(1));
    EXPECT_EQ(scheduler->GetGenerationForEncrypt(), 256u);
    clock.Advance(nanoseconds(1));
    EXPECT_EQ(scheduler->GetGenerationForEncrypt(), 512u);
  }
}

TEST_F(EncryptKeySchedulerTest, DelayBeyondTheClockRangeNeverFallsDue) {
  clock_.Set(std::numeric_limits<std::int64_t>::max() - 1'000'000'000);
  scheduler_->Schedule(256, nanoseconds::max());
  clock_.Advance(milliseconds(999));
  EXPECT_EQ(scheduler_->GetGenerationForEncrypt(), 0u);
  ExpectDecryptable(256);
}

// The system clock's UTCnow moves in whole seconds; the scheduler's times
// are monotonic readings, so a switch is not put off to the civil clock's
// next second.
class WholeSecondClock : public testing::ManualClock {
 public:
  std::int64_t UTCnow() const override {
    constexpr std::int64_t kSecond = 1'000'000'000;
    return ManualClock::UTCnow() / kSecond * kSecond;
  }
};

TEST(EncryptKeySchedulerWholeSecondClockTest, SwitchFallsDueAtItsTimeWithinTheCivilSecond) {
  WholeSecondClock clock;
  auto scheduler = encryptKeySchedulerFactory(&clock);
  scheduler->Schedule(256, milliseconds(1500));

  clock.Advance(milliseconds(1499));
  EXPECT_EQ(scheduler->GetGenerationForEncrypt(), 0u);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(scheduler->GetGenerationForEncrypt(), 256u);
}

// A move back switches at once, drops what was pending, and retires the
// newer generation as any switch does; the schedule goes on forward from
// there, and the generation moved back to retires in its turn.
TEST_F(EncryptKeySchedulerTest, MoveBackSwitchesAtOnceAndRetiresTheNewerGeneration) {
  scheduler_->Schedule(512, kNow);
  scheduler_->Schedule(1024, kNow);
  scheduler_->Schedule(1280, seconds(5));

  scheduler_->MoveBackTo(512);
  EXPECT_EQ(scheduler_->GetGenerationForEncrypt(), 512u);
  EXPECT_THAT(scheduler_->GetGenerationsForPPKEncrypt(), ElementsAre(512u));
  ExpectDecryptable(1024);
  ExpectTooOld(1280);

  clock_.Advance(seconds(10) + nanoseconds(1));
  ExpectTooOld(1024);
  ExpectDecryptable(512);
  scheduler_->Schedule(768, kNow);
  EXPECT_EQ(scheduler_->GetGenerationForEncrypt(), 768u);
  clock_.Advance(seconds(10));
  ExpectDecryptable(512);
  clock_.Advance(nanoseconds(1));
  ExpectTooOld(512);
}

TEST(EncryptKeySchedulerClockTest, SetClockReplacesTheTimeSource) {
  testing::ManualClock first;
  testing::ManualClock second(testing::ManualClock::kDefaultStart + 60'000'000'000);
  auto scheduler = encryptKeySchedulerFactory(&first);
  scheduler->Schedule(256, seconds(5));
  EXPECT_EQ(scheduler->GetGenerationForEncrypt(), 0u);
  scheduler->SetClock(&second);
  EXPECT_EQ(scheduler->GetGenerationForEncrypt(), 256u);
}

}  // namespace
}  // namespace jexobase
