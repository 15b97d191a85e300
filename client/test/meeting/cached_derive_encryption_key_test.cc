/*
 * Checks the session keys that CachedDeriveEncryptionKey derives and the cache it keeps them in.
 * Derived keys are compared with an independent reference derivation, and with each other across
 * cached, uncached and borrowed-bytes calls. The cache is watched through its entry count, through
 * heap allocations and through freed memory, which shows whether keys are wiped. Tests that count
 * entries use an instance of their own, because the one behind Get() is shared and keeps what
 * other tests put there. The last test has several threads ask one cache for the same few keys.
 */
#include "meeting/cached_derive_encryption_key.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/hex.h"
#include "support/freed_memory_watch.h"
#include "support/heap_allocation_count.h"
#include "support/reference_session_key.h"
#include "zududur/cpp/crypto_exception.h"

namespace jexobase {
namespace {

using SecretKey = CachedDeriveEncryptionKey::SecretKey;

// A cache of its own, so that a test sees exactly what it inserted.
class PrivateCache : public CachedDeriveEncryptionKey {
 public:
  // The capacity can be lowered so that a test reaches the limit after a few inserts;
  // cachedKeyCount is made public for the tests to read.
  explicit PrivateCache(std::size_t capacity = kCapacity) : CachedDeriveEncryptionKey(capacity) {}
  using CachedDeriveEncryptionKey::cachedKeyCount;
};

// Gives 32 consecutive byte values starting at `first`, wrapping past 0xff. Keys made from
// different starts differ in every byte: 1 gives 1 to 32, 2 gives 2 to 33.
std::vector<uint8_t> MeetingKeyBytes(uint8_t first) {
  std::vector<uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

struct SaltCase {
  std::string meeting_id;
  std::string meeting_uuid;
  MeetingUserID sender;
  uint32_t selector;
  // The canonical CBOR map of client.SessionKeyWOOF: fields by number, empty
  // bytes and a zero selector left out.
  std::string woof_hex;
};

TEST(CachedDeriveEncryptionKeyTest, KeyIsHkdfOfTheMeetingKeySaltedWithTheSessionRecord) {
  // In the first record a4 opens a map of four fields, and 01 43 6d7467 is field 1 holding the
  // three bytes of "mtg". The second has no meeting id and selector 0, so two fields remain. The
  // third has a selector too large for the short forms, written as 1a and four bytes.
  const std::vector<SaltCase> cases = {
      {"mtg",
       "u-1",
       {0x01, 0x00, 0x02},
       7,
       "a4"
       "01436d7467"
       "0243752d31"
       "0343010002"
       "0407"},
      {"",
       "u-1",
       {0x09},
       0,
       "a2"
       "0243752d31"
       "034109"},
      {"m",
       "",
       {},
       0x12345678,
       "a2"
       "01416d"
       "041a12345678"},
  };
  const auto meeting_key = MeetingKeyBytes(0x40);
  for (auto const& c : cases) {
    // The reference encoder is held against the hand-written bytes first, so that a wrong salt
    // shows up here and not just as a key that differs.
    EXPECT_EQ(testing::SessionKeyWoofEncoding(c.meeting_id, c.meeting_uuid, c.sender, c.selector),
              hexDecode(c.woof_hex));
    const auto expected = testing::ReferenceSessionKey(meeting_key, c.meeting_id, c.meeting_uuid,
                                                       c.sender, c.selector);
    const SecretKey key = CachedDeriveEncryptionKey::Get().Do(meeting_key, c.meeting_id,
                                                              c.meeting_uuid, c.sender, c.selector);
    EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.end()),
              std::vector<uint8_t>(expected.begin(), expected.end()))
        << c.woof_hex;
  }
}

TEST(CachedDeriveEncryptionKeyTest, CachedAndFreshKeysAgree) {
  PrivateCache cache;
  const auto meeting_key = MeetingKeyBytes(1);
  const MeetingUserID sender{0x05, 0x06};
  const SecretKey first = cache.Do(meeting_key, "mtg", "u-1", sender, 3);
  const SecretKey cached = cache.Do(meeting_key, "mtg", "u-1", sender, 3);
  const SecretKey borrowed =
      cache.Do(gsl::span<const uint8_t>(meeting_key), std::string_view("mtg"),
               std::string_view("u-1"), gsl::span<const uint8_t>(sender), 3);
  // Another instance, with a cache of its own, agrees.
  const SecretKey uncached =
      CachedDeriveEncryptionKey::Get().Do(meeting_key, "mtg", "u-1", sender, 3);
  // Three calls and one entry: the owning and the borrowed forms of the same inputs must find the
  // same key.
  EXPECT_EQ(cache.cachedKeyCount(), 1u);
  EXPECT_EQ(first, cached);
  EXPECT_EQ(first, borrowed);
  EXPECT_EQ(first, uncached);
}

TEST(CachedDeriveEncryptionKeyTest, CachedKeyAllocatesNothing) {
  if (!testing_util::HeapAllocationCount::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  PrivateCache cache;
  const auto meeting_key = MeetingKeyBytes(1);
  // An id this long cannot sit inside a std::string object, so a lookup that copied it into a
  // temporary string would allocate and be counted.
  const std::string meeting_id = "a meeting id longer than any short-string buffer";
  const std::string meeting_uuid = "u-1";
  const MeetingUserID sender{0x05, 0x06};
  cache.Do(meeting_key, meeting_id, meeting_uuid, sender, 3);
  testing_util::HeapAllocationCount allocations;
  cache.Do(gsl::span<const uint8_t>(meeting_key), meeting_id, meeting_uuid,
           gsl::span<const uint8_t>(sender), 3);
  cache.Do(meeting_key, meeting_id, meeting_uuid, sender, 3);
  EXPECT_EQ(allocations.Count(), 0);
}

TEST(CachedDeriveEncryptionKeyTest, EveryInputSeparatesKeysAndEntries) {
  struct Inputs {
    std::vector<uint8_t> meeting_key;
    std::string meeting_id;
    std::string meeting_uuid;
    MeetingUserID sender;
    uint32_t selector;
  };
  const Inputs base{MeetingKeyBytes(1), "mtg", "u-1", {0x05}, 3};
  // The first variant stays as the base and each of the other five changes one input. An input
  // left out of the cache lookup would lower the entry count; one left out of the derivation would
  // make two keys equal.
  std::vector<Inputs> variants(6, base);
  variants[1].meeting_key = MeetingKeyBytes(2);
  variants[2].meeting_id = "mtG";
  variants[3].meeting_uuid = "u-2";
  variants[4].sender = MeetingUserID{0x06};
  variants[5].selector = 4;

  PrivateCache cache;
  std::vector<SecretKey> keys;
  for (auto const& v : variants) {
    keys.push_back(cache.Do(v.meeting_key, v.meeting_id, v.meeting_uuid, v.sender, v.selector));
  }
  EXPECT_EQ(cache.cachedKeyCount(), variants.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      EXPECT_FALSE(keys[i] == keys[j]) << i << " " << j;
    }
  }
}

TEST(CachedDeriveEncryptionKeyTest, ShortMeetingKeyThrowsAndLeavesTheCacheUsable) {
  PrivateCache cache;
  const MeetingUserID sender{0x05};
  // One byte short of the 32 the other tests use. The failed call must leave no entry behind, and
  // a good key with otherwise equal inputs must still work after it.
  const std::vector<uint8_t> short_key(31, 0x11);
  EXPECT_THROW(cache.Do(short_key, "mtg", "u-1", sender, 3), jexobox::CryptoException);
  EXPECT_EQ(cache.cachedKeyCount(), 0u);
  cache.Do(MeetingKeyBytes(1), "mtg", "u-1", sender, 3);
  EXPECT_EQ(cache.cachedKeyCount(), 1u);
}

TEST(CachedDeriveEncryptionKeyTest, InsertBeyondTheCapEmptiesTheCacheFirst) {
  PrivateCache cache;
  const auto meeting_key = MeetingKeyBytes(1);
  const MeetingUserID sender{0x05};
  const SecretKey first = cache.Do(meeting_key, "mtg", "u-1", sender, 0);
  // Selector 0 is already in, so the loop brings the cache to exactly kCapacity entries. The next
  // new selector empties it and is stored alone; selector 0 then has to be derived again, giving
  // the same key and a second entry.
  for (uint32_t selector = 1; selector < CachedDeriveEncryptionKey::kCapacity; ++selector) {
    cache.Do(meeting_key, "mtg", "u-1", sender, selector);
  }
  ASSERT_EQ(cache.cachedKeyCount(), CachedDeriveEncryptionKey::kCapacity);
  cache.Do(meeting_key, "mtg", "u-1", sender, CachedDeriveEncryptionKey::kCapacity);
  EXPECT_EQ(cache.cachedKeyCount(), 1u);
  EXPECT_EQ(cache.Do(meeting_key, "mtg", "u-1", sender, 0), first);
  EXPECT_EQ(cache.cachedKeyCount(), 2u);
}

TEST(CachedDeriveEncryptionKeyTest, EmptyingTheCacheWipesItsKeys) {
  if (!testing_util::FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  PrivateCache cache(2);
  const auto meeting_key = MeetingKeyBytes(0x70);
  const MeetingUserID sender{0x05};
  const SecretKey one = cache.Do(meeting_key, "mtg", "u-1", sender, 1);
  const SecretKey two = cache.Do(meeting_key, "mtg", "u-1", sender, 2);
  // Made before the watch starts: freeing them must not count.
  const std::vector<std::vector<uint8_t>> secrets = {
      {one.begin(), one.end()}, {two.begin(), two.end()}, meeting_key};
  {
    // The block ends the watch before the vectors and keys declared above are destroyed, as they
    // hold the same secrets. The cache is full with two entries, so the third insert is what frees
    // the old ones.
    testing_util::FreedMemoryWatch watch(secrets);
    cache.Do(meeting_key, "mtg", "u-1", sender, 3);
    EXPECT_EQ(cache.cachedKeyCount(), 1u);
    EXPECT_EQ(watch.Hits(), 0);
  }
}

TEST(CachedDeriveEncryptionKeyThreadsTest, ContendedCallersAllGetTheRightKey) {
  constexpr int kThreads = 4;
  constexpr uint32_t kSelectors = 8;
  const auto meeting_key = MeetingKeyBytes(0x21);
  const MeetingUserID sender{0x05, 0x06};
  PrivateCache reference_cache;
  std::vector<SecretKey> expected;
  for (uint32_t selector = 0; selector < kSelectors; ++selector) {
    expected.push_back(reference_cache.Do(meeting_key, "mtg", "u-1", sender, selector));
  }

  PrivateCache cache;
  // Each thread writes just its own element, which needs no lock because ints are separate memory
  // locations; a vector<bool> would pack them together and race.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const uint32_t selector = static_cast<uint32_t>(i) % kSelectors;
        if (!(cache.Do(meeting_key, "mtg", "u-1", sender, selector) == expected[selector])) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  // Threads may miss on the same selector at the same time, and such duplicate derivations must
  // not add a second entry for it.
  EXPECT_LE(cache.cachedKeyCount(), kSelectors);
}

}  // namespace
}  // namespace jexobase
