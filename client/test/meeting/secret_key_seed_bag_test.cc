// The ratcheting meeting's seed store: lazy derivation, replacement and waits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/secret_key_seed_not_found_exception.h"
#include "meeting/ratchet.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/test_user_context.h"

namespace jexobase {
namespace {

using testing_util::ThrowsInternalError;
using Bytes32 = std::array<uint8_t, 32>;

Bytes32 bytesOf(const SecretKeySeed& seed) { return seed.Seed(); }

// The seed bytes `steps` ratchet steps after `start`, hashed by OpenSSL.
Bytes32 sha256Chain(Bytes32 bytes, int steps) {
  for (int i = 0; i < steps; ++i) SHA256(bytes.data(), bytes.size(), bytes.data());
  return bytes;
}

auto NotFound(const std::string& message) {
  return ThrowsInternalError<SecretKeySeedNotFoundException>(2, 8, message);
}

class SecretKeySeedBagTest : public ::testing::Test {
 protected:
  // Stores a fresh seed at `generation` and returns it.
  SecretKeySeed upsertFresh(uint32_t generation) {
    SecretKeySeed seed = SecretKeySeed::KeyGen(generation);
    bag.Upsert(user.ctx, seed);
    return seed;
  }
  bool stores(uint32_t generation) const {
    return bag.WaitForGeneration(generation, std::chrono::seconds(0));
  }

  testing::TestUserContext user;
  SecretKeySeedBag bag{&user.gctx};
};

TEST_F(SecretKeySeedBagTest, GetAndRememberDerivesAndStoresEveryStep) {
  const SecretKeySeed base = upsertFresh(256);
  const auto seed = bag.GetAndRemember(user.ctx, 259);
  EXPECT_EQ(seed->Generation(), 259u);
  EXPECT_EQ(bytesOf(*seed), sha256Chain(base.Seed(), 3));
  for (uint32_t g : {256u, 257u, 258u, 259u}) EXPECT_TRUE(stores(g)) << g;
  EXPECT_FALSE(stores(260));
  EXPECT_EQ(bag.GetAndRemember(user.ctx, 259), seed) << "a stored step is looked up, not derived";
  EXPECT_EQ(bytesOf(*bag.GetAndRemember(user.ctx, 257)), sha256Chain(base.Seed(), 1));
}

TEST_F(SecretKeySeedBagTest, DerivationStartsFromTheNewestStoredStep) {
  const SecretKeySeed base = upsertFresh(256);
  const SecretKeySeed received = upsertFresh(260);
  EXPECT_THAT([&] { bag.GetAndRemember(user.ctx, 258); },
              NotFound("secret key seed not found: gen=258"));
  EXPECT_FALSE(stores(257)) << "a failed lookup leaves the bag unchanged";
  EXPECT_EQ(bytesOf(*bag.GetAndRemember(user.ctx, 262)), sha256Chain(received.Seed(), 2));
  EXPECT_EQ(bytesOf(*bag.GetAndRemember(user.ctx, 256)), bytesOf(base));
}

TEST_F(SecretKeySeedBagTest, UnknownFullRekeyIsNotFound) {
  upsertFresh(512);
  EXPECT_THAT([&] { bag.GetAndRemember(user.ctx, 300); },
              NotFound("secret key seed not found: gen=300"));
  EXPECT_THAT([&] { bag.GetLastRatchetGeneration(user.ctx, 256); },
              NotFound("secret key seed not found: gen=511"));
  EXPECT_THAT([&] { bag.GetAndRemember(user.ctx, 0); }, NotFound("no secret key seed available"));
}

TEST_F(SecretKeySeedBagTest, GetLastRatchetGenerationStoresNothing) {
  const SecretKeySeed base = upsertFresh(256);
  const auto last = bag.GetLastRatchetGeneration(user.ctx, 256);
  EXPECT_EQ(last->Generation(), 511u);
  EXPECT_EQ(bytesOf(*last), sha256Chain(base.Seed(), 255));
  EXPECT_FALSE(stores(257));
  EXPECT_FALSE(stores(511));
  EXPECT_EQ(bag.GetLatest()->Generation(), 256u);
  EXPECT_EQ(bytesOf(*bag.GetLastRatchetGeneration(user.ctx, 300)), bytesOf(*last));
}

TEST_F(SecretKeySeedBagTest, UpsertOfAnotherSeedDropsTheStepsDerivedFromTheOldOne) {
  upsertFresh(256);
  bag.GetAndRemember(user.ctx, 260);
  const SecretKeySeed replacement = SecretKeySeed::KeyGen(257);
  EXPECT_EQ(bag.Upsert(user.ctx, replacement), SeedChange::kReplaced);
  EXPECT_TRUE(stores(256));
  for (uint32_t g : {258u, 259u, 260u}) EXPECT_FALSE(stores(g)) << g;
  const auto stored = bag.GetLatest();
  EXPECT_EQ(stored->Generation(), 257u);
  EXPECT_EQ(bytesOf(*stored), bytesOf(replacement));

  EXPECT_EQ(bag.Upsert(user.ctx, replacement), SeedChange::kKept);
  EXPECT_EQ(bag.GetLatest(), stored) << "the same seed again changes nothing";
  EXPECT_EQ(bytesOf(*bag.GetAndRemember(user.ctx, 258)), sha256Chain(replacement.Seed(), 1));
}

// A withdrawn seed takes its derived steps along, and only that seed: one
// stored in its place since, and the keys before it, stay.
TEST_F(SecretKeySeedBagTest, WithdrawForgetsThatSeedAndItsStepsOnly) {
  const SecretKeySeed before = upsertFresh(256);
  const SecretKeySeed made = upsertFresh(512);
  bag.GetAndRemember(user.ctx, 514);
  bag.Withdraw(user.ctx, made);
  for (uint32_t g : {512u, 513u, 514u}) {
    EXPECT_THAT([&] { bag.GetAndRemember(user.ctx, g); },
                NotFound("secret key seed not found: gen=" + std::to_string(g)));
  }
  EXPECT_EQ(bytesOf(*bag.GetLatest()), bytesOf(before));

  const SecretKeySeed replaced = upsertFresh(768);
  const SecretKeySeed boxed = upsertFresh(768);
  bag.Withdraw(user.ctx, replaced);
  EXPECT_EQ(bytesOf(*bag.GetAndRemember(user.ctx, 769)), sha256Chain(boxed.Seed(), 1))
      << "the seed stored in the withdrawn one's place stays";
}

// A full key made here leaves the bag with its steps at the lead change
// unless, before it, a list announced it and a box of it, or of its step,
// was handed out; or a seed stored in its place since is another leader's.
TEST_F(SecretKeySeedBagTest, ALeadChangeWithdrawsTheFullKeyNobodyElseHolds) {
  enum class Before {
    kNothing,
    kAnnounced,
    kBoxed,
    kAnnouncedAndBoxed,
    kAStepBoxed,
    kReplaced,
    kWithdrawn
  };
  struct Case {
    const char* name;
    Before before;
    bool stays;
  };
  for (const Case& c : {Case{"neither announced nor boxed", Before::kNothing, false},
                        Case{"announced, boxed to nobody", Before::kAnnounced, false},
                        Case{"boxed, never announced", Before::kBoxed, false},
                        Case{"announced and boxed", Before::kAnnouncedAndBoxed, true},
                        Case{"boxed as a step, announced", Before::kAStepBoxed, true},
                        Case{"a successor's box in its place", Before::kReplaced, true},
                        Case{"withdrawn at its pass's end", Before::kWithdrawn, false}}) {
    SCOPED_TRACE(c.name);
    testing::TestUserContext user_of_case;
    SecretKeySeedBag fresh{&user_of_case.gctx};
    fresh.Upsert(user_of_case.ctx, SecretKeySeed::KeyGen(256));
    const SecretKeySeed made = SecretKeySeed::KeyGen(512);
    fresh.Upsert(user_of_case.ctx, made);
    fresh.AwaitAnnouncementAndBox(*fresh.GetAndRemember(user_of_case.ctx, 512));
    const auto step = fresh.GetAndRemember(user_of_case.ctx, 513);
    // A box of an older key is none of this one's.
    fresh.Boxed(*fresh.GetAndRemember(user_of_case.ctx, 257));
    SecretKeySeed kept = made;
    switch (c.before) {
      case Before::kNothing:
        break;
      case Before::kAnnounced:
        fresh.Announced(512);
        break;
      case Before::kBoxed:
        fresh.Boxed(made);
        break;
      case Before::kAnnouncedAndBoxed:
        fresh.Announced(512);
        fresh.Boxed(made);
        break;
      case Before::kAStepBoxed:
        fresh.Boxed(*step);
        fresh.Announced(512);
        break;
      case Before::kReplaced:
        kept = SecretKeySeed::KeyGen(512);
        fresh.Upsert(user_of_case.ctx, kept);
        break;
      case Before::kWithdrawn:
        fresh.Withdraw(user_of_case.ctx, made);
        fresh.Upsert(user_of_case.ctx, SecretKeySeed::KeyGen(768));
        break;
    }
    fresh.LeadChanged();
    if (c.before == Before::kWithdrawn) {
      EXPECT_EQ(fresh.GetLatest()->Generation(), 768u) << "a later key went too";
    }
    if (c.stays) {
      EXPECT_EQ(bytesOf(*fresh.GetAndRemember(user_of_case.ctx, 513)), sha256Chain(kept.Seed(), 1));
    } else {
      for (uint32_t g : {512u, 513u}) {
        EXPECT_THAT([&] { fresh.GetAndRemember(user_of_case.ctx, g); },
                    NotFound("secret key seed not found: gen=" + std::to_string(g)));
      }
    }
    // It runs under the leader lock of a host's own call: a line logged
    // there would reach the host, which may call back in.
    EXPECT_THAT(testing::LoggedMessages(user_of_case.logger, "SecretKeySeedBag", "LeadChanged"),
                ::testing::IsEmpty());
  }
}

TEST_F(SecretKeySeedBagTest, ATakeForgetsTheFullKeysBeforeTheOldestDecryptedWithTheirSteps) {
  for (uint32_t base : {256u, 512u, 768u, 1024u}) upsertFresh(base);
  const auto taken_before = bag.GetAndRemember(user.ctx, 514);
  bag.DecryptsFrom(768 + 3);
  for (uint32_t g : {256u, 512u, 513u, 514u}) EXPECT_FALSE(stores(g)) << g;
  EXPECT_THROW(bag.GetAndRemember(user.ctx, 515), SecretKeySeedNotFoundException);
  for (uint32_t g : {768u, 1024u}) EXPECT_TRUE(stores(g)) << g;
  EXPECT_EQ(taken_before->Generation(), 514u) << "a seed handed out stays the caller's";
  // A box of an old key carried again is forgotten as it is stored.
  upsertFresh(256);
  EXPECT_FALSE(stores(256));
}

TEST_F(SecretKeySeedBagTest, TheKeyALeadTookOverFromStaysHeldOnceTheLeadMovesOn) {
  const SecretKeySeed taken_over = upsertFresh(256);
  bag.DecryptsFrom(256);
  bag.LeadChanged();
  for (uint32_t base : {512u, 768u}) {
    upsertFresh(base);
    bag.DecryptsFrom(base);
  }
  EXPECT_FALSE(stores(512));
  bag.LeadChanged();
  // A box of it carried again shows its seed held; the successor's key
  // below the one in use stays until the media crypto passes every key
  // held as the lead moved.
  EXPECT_EQ(bag.Upsert(user.ctx, taken_over), SeedChange::kKept);
  upsertFresh(512);
  bag.DecryptsFrom(512);
  EXPECT_TRUE(stores(512));
  upsertFresh(1024);
  bag.DecryptsFrom(1024);
  for (uint32_t g : {256u, 512u}) EXPECT_FALSE(stores(g)) << g;
  EXPECT_TRUE(stores(768)) << "the key the lead in force took over from";
}

TEST_F(SecretKeySeedBagTest, GetLatestIsTheNewestStepOfTheNewestFullRekey) {
  EXPECT_THAT([&] { bag.GetLatest(); }, NotFound("no secret key seed available"));
  upsertFresh(256);
  bag.GetAndRemember(user.ctx, 300);
  const SecretKeySeed newest = upsertFresh(512);
  EXPECT_EQ(bytesOf(*bag.GetLatest()), bytesOf(newest));
}

TEST_F(SecretKeySeedBagTest, TracesUpsertAndLookupByGeneration) {
  upsertFresh(256);
  bag.GetAndRemember(user.ctx, 257);
  EXPECT_THAT(testing::LoggedMessages(user.logger, "SecretKeySeedBag", "Upsert"),
              ::testing::ElementsAre("+ gen=0x00000100", "- gen=0x00000100"));
  EXPECT_THAT(testing::LoggedMessages(user.logger, "SecretKeySeedBag", "get"),
              ::testing::ElementsAre("+ gen=0x00000101", "- gen=0x00000101"));
}

// Runs WaitForGeneration on a thread of its own and returns once it waits.
std::future<bool> waitInBackground(const SecretKeySeedBag& bag, testing::ManualClock& clock,
                                   uint32_t generation) {
  auto result = std::async(std::launch::async, [&bag, generation] {
    return bag.WaitForGeneration(generation, std::chrono::seconds(1));
  });
  while (clock.waiters() == 0) std::this_thread::yield();
  return result;
}

TEST_F(SecretKeySeedBagTest, WaitForGenerationTimesOutOnTheUserClockEvenWhenDerivable) {
  upsertFresh(256);
  auto waited = waitInBackground(bag, user.clock, 257);
  user.clock.Advance(std::chrono::milliseconds(999));
  bag.GetAndRemember(user.ctx, 256);  // wakes the waiter, which keeps waiting
  user.clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(waited.get());
  EXPECT_FALSE(stores(257));
}

TEST_F(SecretKeySeedBagTest, WaitForGenerationEndsWhenAnotherThreadStoresIt) {
  upsertFresh(256);
  auto waited = waitInBackground(bag, user.clock, 257);
  std::thread([&] { bag.Upsert(user.ctx, SecretKeySeed::KeyGen(257)); }).join();
  EXPECT_TRUE(waited.get());
}

// Several threads derive, replace and read the steps of two full rekeys at
// once; every seed handed out is the SHA-256 chain of its full rekey's base.
TEST(SecretKeySeedBagThreadsTest, ConcurrentDerivationAndUpsertAgreeWithTheChain) {
  testing::TestUserContext user;
  SecretKeySeedBag bag(&user.gctx);
  const SecretKeySeed bases[] = {SecretKeySeed::KeyGen(256), SecretKeySeed::KeyGen(512)};
  for (const auto& base : bases) bag.Upsert(user.ctx, base);

  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const SecretKeySeed& base = bases[(t + i) % 2];
        const int step = (i * 7 + t * 13) % 255 + 1;
        const uint32_t g = base.Generation() + static_cast<uint32_t>(step);
        const auto seed = (i % 3 == 0) ? bag.GetLastRatchetGeneration(user.ctx, g)
                                       : bag.GetAndRemember(user.ctx, g);
        const int expected_step = static_cast<int>(seed->Generation() - base.Generation());
        if (bytesOf(*seed) != sha256Chain(base.Seed(), expected_step)) ++mismatches;
        // A remembered step upserted again is the same seed: nothing changes.
        if (i % 3 != 0 && i % 5 == 0) bag.Upsert(user.ctx, *seed);
        if (bag.GetLatest()->Generation() < 512) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace jexobase
