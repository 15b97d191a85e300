// The non-ratcheting meeting's seed store: generations 1, 2, 3, ... made at
// the first one not held after what the caller numbers from.

#include "meeting/secret_key_seeds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client/meeting.pb.h"
#include "core/client_exception.h"
#include "support/fake_meeting_app.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/test_user_context.h"

namespace jexobase {
namespace {

using std::chrono::seconds;
using ::testing::Contains;
using ::testing::Not;
using testing_util::ThrowsInternalError;

// Both numbers and the full text have to match, so a lookup that fails for another reason does not
// pass as a refusal. The lookups share 3005 and 0 and differ in the message alone.
auto NotAvailable(const std::string& message) {
  return ThrowsInternalError<ClientException>(3005, 0, message);
}

// Lays the value out as one byte 1 followed by the serialized metadata, so the protobuf starts at
// offset 1 and not at 0.
std::vector<uint8_t> mkgValue(uint32_t generation) {
  ::client::MeetingSeedMetadata metadata;
  metadata.set_generation(generation);
  const std::string bytes = metadata.SerializeAsString();
  std::vector<uint8_t> value{1};
  value.insert(value.end(), bytes.begin(), bytes.end());
  return value;
}

class SecretKeySeedsTest : public ::testing::Test {
 protected:
  // KeyGen draws a new seed at each call, so two calls with the same generation give seeds that
  // differ. A test that compares seeds later has to keep the one it stored.
  SecretKeySeed seedAt(uint32_t generation) { return SecretKeySeed::KeyGen(generation); }

  testing::TestUserContext user;
  // A meeting value the store must not read.
  testing::FakeMeetingApp app;
  // Holds a pointer into user, which is declared first and so is destroyed after the store.
  SecretKeySeeds seeds{&user.gctx};
  std::shared_ptr<Context> worker = Context::NewWorkerThreadContext(Context::JB_MEETING);
};

// A lookup in an empty store throws instead of answering 0 or a blank seed. The text begins with
// the method's name, and Get adds the generation asked for.
TEST_F(SecretKeySeedsTest, EmptyStoreRefusesEveryLookup) {
  EXPECT_TRUE(seeds.Empty());
  EXPECT_THAT([&] { seeds.GetLatest(); }, NotAvailable("GetLatest: meeting seed is not available"));
  EXPECT_THAT([&] { seeds.GetLatestGeneration(); },
              NotAvailable("GetLatestGeneration: meeting seed is not available"));
  EXPECT_THAT([&] { seeds.GetOldestGeneration(); },
              NotAvailable("GetOldestGeneration: meeting seed is not available"));
  EXPECT_THAT([&] { seeds.Get(1); },
              NotAvailable("Get: meeting seed is not available. generation=1"));
}

TEST_F(SecretKeySeedsTest, SetReturnsTheSwitchDelay) {
  // The rows share one store, so their order counts. 1 enters the empty store without delay; 4
  // skips the delay through use_at_once; 4 again with the flag off waits 2 seconds although that
  // generation is held; 0 has no delay even now; 2 waits although it lies below the latest, 4.
  const struct {
    uint32_t generation;
    bool use_at_once;
    seconds delay;
  } cases[] = {{1, false, seconds(0)},
               {4, true, seconds(0)},
               {4, false, seconds(2)},
               {0, false, seconds(0)},
               {2, false, seconds(2)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.generation);
    EXPECT_EQ(seeds.Set(user.ctx, c.generation, seedAt(c.generation), c.use_at_once).delay,
              c.delay);
  }
  EXPECT_THAT(testing::LoggedMessages(user.logger, "SecretKeySeeds", "Set"),
              Contains("generation: 4"));
}

// The leader's box of a held generation brings the value every member is
// to end on; the same value again changes nothing.
TEST_F(SecretKeySeedsTest, ADifferentSeedOfAGenerationReplacesItAndGenerationsOnlyMoveOutwards) {
  // Kept in a variable because the second Set must bring the very same seed to be answered with
  // kKept; another seedAt(5) would count as a replacement.
  const SecretKeySeed first = seedAt(5);
  EXPECT_EQ(seeds.Set(user.ctx, 5, first, false).change, SeedChange::kStored);
  EXPECT_EQ(seeds.Set(user.ctx, 5, first, false).change, SeedChange::kKept);
  EXPECT_TRUE(seeds.Get(5).Seed() == first.Seed());
  const SecretKeySeed replacement = seedAt(5);
  EXPECT_EQ(seeds.Set(user.ctx, 5, replacement, false).change, SeedChange::kReplaced);
  EXPECT_TRUE(seeds.Get(5).Seed() == replacement.Seed());
  EXPECT_THAT(testing::LoggedMessages(user.logger, "SecretKeySeeds", "Set"),
              Contains("replaced the seed held of generation 5"));

  // An older generation arriving late widens the range downwards: the oldest goes from 5 to 3
  // while the latest, and the seed GetLatest returns, stay those of 5.
  seeds.Set(user.ctx, 3, seedAt(3), false);
  EXPECT_FALSE(seeds.Empty());
  EXPECT_EQ(seeds.GetLatestGeneration(), 5u);
  EXPECT_EQ(seeds.GetOldestGeneration(), 3u);
  EXPECT_TRUE(seeds.GetLatest().Seed() == replacement.Seed());
  EXPECT_EQ(seeds.Get(3).Generation(), 3u);
}

TEST_F(SecretKeySeedsTest, StoresASeedUnderTheGenerationItIsSetAt) {
  // The seed was made as generation 9 but is set at 2. The argument wins: the stored seed reports
  // 2, and nothing can be found under 9.
  seeds.Set(user.ctx, 2, seedAt(9), false);
  EXPECT_EQ(seeds.Get(2).Generation(), 2u);
  EXPECT_THAT([&] { seeds.Get(9); },
              NotAvailable("Get: meeting seed is not available. generation=9"));
}

TEST_F(SecretKeySeedsTest, GetOfAnAbsentGenerationNamesIt) {
  for (uint32_t g = 1; g <= 6; ++g) seeds.Set(user.ctx, g, seedAt(g), false);
  EXPECT_THAT([&] { seeds.Get(7); },
              NotAvailable("Get: meeting seed is not available. generation=7"));
}

TEST_F(SecretKeySeedsTest, GenerateNextStartsAtOneWithoutDelay) {
  // Numbering from 0 makes 1 the first candidate, and with nothing held before it there is no
  // older key to switch from, hence no delay.
  const auto generated = seeds.GenerateNext(worker, 0);
  EXPECT_EQ(generated.generation, 1u);
  EXPECT_EQ(generated.delay, seconds(0));
  EXPECT_EQ(seeds.GetLatest().Generation(), 1u);
}

// The caller says what it numbers from; "mkg" is anybody's to write, and a
// seed held already (a box may have named it) is never made again.
TEST_F(SecretKeySeedsTest, GenerateNextMakesTheFirstGenerationNotHeldWhateverTheMeetingValueSays) {
  // Numbering from 2, the search passes 3 and 4, which are held, and stops at the gap, 5. The 6
  // above the gap stays the latest, so a generated seed need not become the newest.
  for (uint32_t g : {3u, 4u, 6u}) seeds.Set(user.ctx, g, seedAt(g), false);
  // Names the largest uint32, which has no successor. The 5 below follows from the caller's 2 and
  // the held seeds alone.
  app.SetMeetingValue("mkg", mkgValue(0xffffffff));
  const auto generated = seeds.GenerateNext(worker, 2);
  EXPECT_EQ(generated.generation, 5u);
  EXPECT_EQ(generated.delay, seconds(2));
  EXPECT_EQ(seeds.GetLatestGeneration(), 6u);
  EXPECT_EQ(seeds.GetOldestGeneration(), 3u);
  // A second call numbering from 0 fills 1, below the oldest held, so the answer depends on the
  // number passed and not on the range in the store.
  EXPECT_EQ(seeds.GenerateNext(worker, 0).generation, 1u);
  EXPECT_THAT(app.log().Ops(), Not(Contains("GetMeetingValue")));
}

TEST_F(SecretKeySeedsTest, GenerateNextRefusesToWrapToGenerationZero) {
  seeds.Set(user.ctx, 0xffffffff, seedAt(0xffffffff), false);
  // From 0xfffffffe the one candidate left is 0xffffffff, which is held; from 0xffffffff there is
  // none at all. Both end in the same error, which names the last generation and not the number
  // passed in.
  for (uint32_t after : {0xfffffffeu, 0xffffffffu}) {
    EXPECT_THAT([&] { seeds.GenerateNext(worker, after); },
                ThrowsInternalError<InternalError>(
                    1, 0, "GenerateNext: no generation left after 4294967295"));
  }
  // Had a refused call wrapped and stored a seed at 0, the oldest would now be 0.
  EXPECT_EQ(seeds.GetOldestGeneration(), 0xffffffffu);
}

TEST_F(SecretKeySeedsTest, GetNewestUpToAnswersTheNewestHeldAtOrBelow) {
  // 0 stands for nothing held at or below the bound, as in an empty store. With 2 and 5 held, a
  // bound of 1 gives 0, 4 gives 2, and 5 gives 5 because the bound is inclusive.
  EXPECT_EQ(seeds.GetNewestUpTo(0xffffffff), 0u);
  for (uint32_t g : {2u, 5u}) seeds.Set(user.ctx, g, seedAt(g), false);
  EXPECT_EQ(seeds.GetNewestUpTo(1), 0u);
  EXPECT_EQ(seeds.GetNewestUpTo(4), 2u);
  EXPECT_EQ(seeds.GetNewestUpTo(5), 5u);
  EXPECT_EQ(seeds.GetNewestUpTo(0xffffffff), 5u);
}

// The key this device made leaves at the lead change unless announced and
// boxed, as UnsharedOwnKey keeps it; a box of a successor's in its place
// stays, and the newest and oldest held are those left.
TEST_F(SecretKeySeedsTest, ALeadChangeWithdrawsTheKeyMadeHereThatNobodyElseHolds) {
  enum class Before { kNothing, kAnnouncedAndBoxed, kReplaced };
  struct Case {
    const char* name;
    Before before;
    bool stays;
  };
  for (const Case& c : {Case{"neither announced nor boxed", Before::kNothing, false},
                        Case{"announced and boxed", Before::kAnnouncedAndBoxed, true},
                        Case{"a successor's box in its place", Before::kReplaced, true}}) {
    SCOPED_TRACE(c.name);
    // A user and a store of its own for each case, so that neither seeds nor log lines carry over
    // from the case before.
    testing::TestUserContext user_of_case;
    SecretKeySeeds fresh{&user_of_case.gctx};
    fresh.Set(user_of_case.ctx, 2, seedAt(2), false);
    // GenerateNext numbers from 2 and makes 3; the stored seed is then registered as the one
    // waiting for its announcement and its box.
    fresh.AwaitAnnouncementAndBox(fresh.Get(fresh.GenerateNext(worker, 2).generation));
    SecretKeySeed kept = fresh.Get(3);
    // A box of another generation is none of this key's.
    fresh.Boxed(fresh.Get(2));
    switch (c.before) {
      case Before::kNothing:
        break;
      case Before::kAnnouncedAndBoxed:
        fresh.Announced(3);
        fresh.Boxed(kept);
        break;
      case Before::kReplaced:
        // Other seed bytes under the same number 3. A withdrawal that went by generation alone
        // would remove this seed, which was not the one registered above.
        kept = seedAt(3);
        fresh.Set(user_of_case.ctx, 3, kept, false);
        break;
    }
    fresh.LeadChanged();
    if (c.stays) {
      EXPECT_TRUE(fresh.Get(3).Seed() == kept.Seed());
      EXPECT_EQ(fresh.GetLatestGeneration(), 3u);
    } else {
      EXPECT_THAT([&] { fresh.Get(3); },
                  NotAvailable("Get: meeting seed is not available. generation=3"));
      EXPECT_EQ(fresh.GetLatestGeneration(), 2u);
      EXPECT_EQ(fresh.GetLatest().Generation(), 2u);
    }
    EXPECT_EQ(fresh.GetOldestGeneration(), 2u);
    // It runs under the leader lock of a host's own call: a line logged
    // there would reach the host, which may call back in.
    EXPECT_THAT(testing::LoggedMessages(user_of_case.logger, "SecretKeySeeds", "LeadChanged"),
                ::testing::IsEmpty());
  }
}

TEST_F(SecretKeySeedsTest, ATakeForgetsTheKeysBeforeTheOldestDecryptedAndOldBoxesAgainAtOnce) {
  for (uint32_t g = 1; g <= 5; ++g) seeds.Set(worker, g, seedAt(g), false);
  // Drops 1, 2 and 3 and keeps 4 and 5. The bound outlasts the call: setting 1 to 3 again below
  // leaves the oldest at 4.
  seeds.DecryptsFrom(4);
  for (uint32_t g : {1u, 2u, 3u}) EXPECT_FALSE(seeds.Holds(g)) << g;
  EXPECT_EQ(seeds.GetOldestGeneration(), 4u);
  for (uint32_t g : {1u, 2u, 3u}) seeds.Set(worker, g, seedAt(g), false);
  EXPECT_EQ(seeds.GetOldestGeneration(), 4u);
  EXPECT_EQ(seeds.GetLatestGeneration(), 5u);
}

TEST_F(SecretKeySeedsTest, TheKeyALeadTookOverFromStaysHeldOnceTheLeadMovesOn) {
  const SecretKeySeed taken_over = seedAt(1);
  seeds.Set(worker, 1, taken_over, false);
  seeds.DecryptsFrom(1);
  // Generation 1 is the key in use when the lead changes, so it is kept as the one taken over
  // from. Moving on to 2 and then 3 drops 2 but leaves 1.
  seeds.LeadChanged();
  for (uint32_t g : {2u, 3u}) {
    seeds.Set(worker, g, seedAt(g), false);
    seeds.DecryptsFrom(g);
  }
  EXPECT_FALSE(seeds.Holds(2));
  seeds.LeadChanged();
  // kKept shows that 1 was still held with the same seed; had it been dropped, this would not be a
  // repeat. After this second lead change the key taken over from is 3.
  EXPECT_EQ(seeds.Set(worker, 1, taken_over, false).change, SeedChange::kKept);
  seeds.Set(worker, 2, seedAt(2), false);
  // A new lead may start from a lower generation than the last one reached, here 2 after 3, and
  // its key has to stay.
  seeds.DecryptsFrom(2);
  EXPECT_TRUE(seeds.Holds(2));
  seeds.Set(worker, 4, seedAt(4), false);
  // Moving on to 4 forgets 1, which belonged to the earlier lead change, and 2, while 3 survives
  // below the bound.
  seeds.DecryptsFrom(4);
  for (uint32_t g : {1u, 2u}) EXPECT_FALSE(seeds.Holds(g)) << g;
  EXPECT_TRUE(seeds.Holds(3)) << "the key the lead in force took over from";
}

TEST_F(SecretKeySeedsTest, WaitForGenerationOnTheUserClock) {
  seeds.Set(user.ctx, 2, seedAt(2), false);
  // The generation is held already, so this returns true although nobody moves the clock.
  EXPECT_TRUE(seeds.WaitForGeneration(2, seconds(1)));

  auto timed_out =
      std::async(std::launch::async, [&] { return seeds.WaitForGeneration(3, seconds(1)); });
  while (user.clock.waiters() == 0) std::this_thread::yield();
  // The loop above waits until the other thread is registered with the clock. An advance made
  // earlier could pass before the wait began, and get() would then block.
  user.clock.Advance(seconds(1));
  EXPECT_FALSE(timed_out.get());

  auto stored =
      std::async(std::launch::async, [&] { return seeds.WaitForGeneration(3, seconds(1)); });
  while (user.clock.waiters() == 0) std::this_thread::yield();
  // The clock stands still here, so it is the Set from another thread that ends the wait, well
  // before the deadline.
  std::thread([&] { seeds.Set(user.ctx, 3, seedAt(3), false); }).join();
  EXPECT_TRUE(stored.get());
}

}  // namespace
}  // namespace jexobase
