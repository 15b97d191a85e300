// The focused freed-memory watch: what it counts, and that a free on
// another thread while watches come and go counts only in its own watch.

#include "support/freed_memory_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/heap_block.h"

namespace jexobase::testing_util {
namespace {

const std::vector<std::uint8_t> kPattern = {0x51, 0x0e, 0xc3, 0x77, 0x28, 0x9d, 0x64, 0xb1,
                                            0x3f, 0xe2, 0x15, 0x8a, 0xd6, 0x49, 0x7c, 0x03};
// Made once: a copy freed while a watch looks would count.
const std::vector<std::vector<std::uint8_t>> kPatterns = {kPattern};
// Differs only in its last byte: a block that nearly matches both is
// compared all along with either.
const std::vector<std::vector<std::uint8_t>> kOtherPatterns = [] {
  std::vector<std::uint8_t> other = kPattern;
  other.back() ^= 0xff;
  return std::vector<std::vector<std::uint8_t>>{other};
}();

// A block of the pattern's first byte: the watch compares at every offset.
void FreeBlock(bool holding_pattern, std::size_t size = 64) {
  static const std::vector<std::uint8_t> kNothing;
  g_free(BlockHolding(holding_pattern ? kPattern : kNothing, size, 24, kPattern.front()));
}

class FreedMemoryWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  }
};

TEST_F(FreedMemoryWatchTest, CountsEachFreedBlockHoldingAPatternOnAnyThread) {
  struct Case {
    const char* name;
    bool holding_pattern;
    bool on_another_thread;
    int hits;
  };
  const Case cases[] = {
      {"block with the pattern", true, false, 1},
      {"block with the pattern, another thread", true, true, 1},
      {"block without it", false, false, 0},
  };
  for (auto const& c : cases) {
    FreedMemoryWatch watch(kPatterns);
    if (c.on_another_thread) {
      std::thread([&] { FreeBlock(c.holding_pattern); }).join();
    } else {
      FreeBlock(c.holding_pattern);
    }
    EXPECT_EQ(watch.Hits(), c.hits) << c.name;
  }
}

// A free that began under one watch may still be looking at its patterns
// when the next watch writes its own: it must neither read them torn (a
// race the thread sanitizer reports) nor count into the next watch.
TEST_F(FreedMemoryWatchTest, AFreeOnAnotherThreadCountsOnlyInTheWatchItRanUnder) {
  std::atomic<bool> done{false};
  std::thread freer([&] {
    while (!done.load()) FreeBlock(false, 4096);
  });
  for (int round = 0; round < 2000; ++round) {
    FreedMemoryWatch watch(round % 2 == 0 ? kPatterns : kOtherPatterns);
    EXPECT_EQ(watch.Hits(), 0) << "round " << round;
  }
  done.store(true);
  freer.join();
}

}  // namespace
}  // namespace jexobase::testing_util
