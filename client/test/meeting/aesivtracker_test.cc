/*
 * Checks that AESIVTracker counts each sequence on its own, a sequence being named by a sender and
 * a selector within one tracker. The helpers split an IV into its leading four-byte counter and
 * the bytes after it, which stay the same within a sequence and differ between sequences. Most
 * tests take IVs in a known order and compare both parts; the last drives one tracker from several
 * threads and compares whole IVs. A subclass makes startSequenceAt callable, so that the end of
 * the counter range is within reach.
 */
#include "meeting/aesivtracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "support/heap_allocation_count.h"
#include "support/internal_error_matchers.h"

namespace jexobase {
namespace {

using testing_util::ThrowsInternalError;
using IV = AESIVTracker::InitializationVector;

// Reaches a sequence's end without walking it.
class StartableTracker : public AESIVTracker {
 public:
  using AESIVTracker::startSequenceAt;
};

std::array<uint8_t, 4> CounterOf(IV const& iv) { return {iv[0], iv[1], iv[2], iv[3]}; }
// Everything after the counter goes into an array of eight, so this holds for IVs of at most
// twelve bytes.
std::array<uint8_t, 8> FixedPartOf(IV const& iv) {
  std::array<uint8_t, 8> out{};
  std::copy(iv.begin() + 4, iv.end(), out.begin());
  return out;
}

const MeetingUserID kSender{0x01, 0x00, 0x02};

TEST(AESIVTrackerTest, SequenceCountsFromOneBehindFixedTimeAndRandomParts) {
  AESIVTracker tracker;
  const IV first = tracker.GetIV(kSender, 7);
  const IV second = tracker.GetIV(kSender, 7);
  EXPECT_EQ(CounterOf(first), (std::array<uint8_t, 4>{0, 0, 0, 1}));
  EXPECT_EQ(CounterOf(second), (std::array<uint8_t, 4>{0, 0, 0, 2}));
  EXPECT_EQ(FixedPartOf(first), FixedPartOf(second));
  // The borrowed-bytes form names the same sequence.
  EXPECT_EQ(CounterOf(tracker.GetIV(gsl::span<const uint8_t>(kSender), 7)),
            (std::array<uint8_t, 4>{0, 0, 0, 3}));
}

TEST(AESIVTrackerTest, SelectorsSendersAndTrackersHaveSequencesOfTheirOwn) {
  AESIVTracker tracker;
  AESIVTracker other_tracker;
  tracker.GetIV(kSender, 1);
  const IV selector_one = tracker.GetIV(kSender, 1);
  const IV selector_two = tracker.GetIV(kSender, 2);
  // This sender is kSender without its last byte, so a lookup that matched on a shared prefix
  // would wrongly continue kSender's sequence at 3.
  const IV other_sender = tracker.GetIV(MeetingUserID{0x01, 0x00}, 1);
  const IV other_object = other_tracker.GetIV(kSender, 1);

  EXPECT_EQ(CounterOf(selector_one), (std::array<uint8_t, 4>{0, 0, 0, 2}));
  for (IV const& fresh : {selector_two, other_sender, other_object}) {
    EXPECT_EQ(CounterOf(fresh), (std::array<uint8_t, 4>{0, 0, 0, 1}));
    // Fresh random bytes: equal ones would repeat the first sequence's IVs.
    EXPECT_NE(FixedPartOf(fresh), FixedPartOf(selector_one));
  }
  // Back to the first sequence after others: it goes on where it stopped.
  const IV selector_one_again = tracker.GetIV(kSender, 1);
  EXPECT_EQ(CounterOf(selector_one_again), (std::array<uint8_t, 4>{0, 0, 0, 3}));
  EXPECT_EQ(FixedPartOf(selector_one_again), FixedPartOf(selector_one));
}

// A thread finds the sequences it used lately again without the tracker's
// mutex; a tracker made in the storage of one that is gone must not be
// served from them.
TEST(AESIVTrackerTest, TrackerMadeWhereAnotherWasStartsItsOwnSequences) {
  // The optional keeps its value inside itself, so both emplace calls build a tracker at the same
  // address. Two IVs are taken from the first one: a sequence wrongly carried over would go on at
  // 3, not start at 1.
  std::optional<AESIVTracker> tracker;
  tracker.emplace();
  tracker->GetIV(kSender, 7);
  const IV last_of_first = tracker->GetIV(kSender, 7);
  tracker.reset();
  tracker.emplace();
  const IV first_of_second = tracker->GetIV(kSender, 7);
  EXPECT_EQ(CounterOf(first_of_second), (std::array<uint8_t, 4>{0, 0, 0, 1}));
  EXPECT_NE(FixedPartOf(first_of_second), FixedPartOf(last_of_first));
}

TEST(AESIVTrackerTest, ExhaustedSequenceRefusesForeverWhileOthersGoOn) {
  StartableTracker tracker;
  // The number given is the last counter counted as used: after 0xfffffffe the next IV carries
  // 0xffffffff, the largest one, and the sequence is then spent.
  ASSERT_TRUE(tracker.startSequenceAt(kSender, 7, 0xfffffffe));
  EXPECT_EQ(CounterOf(tracker.GetIV(kSender, 7)), (std::array<uint8_t, 4>{0xff, 0xff, 0xff, 0xff}));
  // Asking more than once shows that the refusal lasts: a counter that wrapped on the first
  // failure would hand out an IV on a later attempt.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_THAT([&] { tracker.GetIV(kSender, 7); },
                ThrowsInternalError<InternalError>(1, 23, "overflowed AES IV"));
  }
  EXPECT_EQ(CounterOf(tracker.GetIV(kSender, 8)), (std::array<uint8_t, 4>{0, 0, 0, 1}));
}

TEST(AESIVTrackerTest, ExistingSequenceIsNeverRestarted) {
  StartableTracker tracker;
  tracker.GetIV(kSender, 7);
  EXPECT_FALSE(tracker.startSequenceAt(kSender, 7, 0));
  EXPECT_EQ(CounterOf(tracker.GetIV(kSender, 7)), (std::array<uint8_t, 4>{0, 0, 0, 2}));
}

TEST(AESIVTrackerTest, KnownSequenceAllocatesNothing) {
  if (!testing_util::HeapAllocationCount::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  AESIVTracker tracker;
  // The first call may allocate for the new sequence, so it has to come before the counting
  // starts.
  tracker.GetIV(kSender, 7);
  testing_util::HeapAllocationCount allocations;
  tracker.GetIV(gsl::span<const uint8_t>(kSender), 7);
  tracker.GetIV(kSender, 7);
  EXPECT_EQ(allocations.Count(), 0);
}

TEST(AESIVTrackerThreadsTest, ConcurrentCallersNeverGetTheSameIV) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  AESIVTracker tracker;
  // Sized before the threads start, since each thread holds a reference to its own element and
  // growing the outer vector would invalidate it.
  std::vector<std::vector<IV>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&tracker, &mine = taken[t], t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every thread shares selector 0; each also has one of its own.
        mine.push_back(tracker.GetIV(kSender, 0));
        mine.push_back(tracker.GetIV(kSender, static_cast<uint32_t>(t + 1)));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<IV> distinct;
  for (auto const& mine : taken) distinct.insert(mine.begin(), mine.end());
  // Four threads take 2000 IVs from each of two selectors, 16000 in all; a set drops duplicates,
  // so one repeated IV would make it smaller.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(2 * kThreads * kPerThread));
}

}  // namespace
}  // namespace jexobase
