// The reach a boxed generation is taken within, counted in the keys of each
// scheme: a ratcheting meeting's full keys, a legacy meeting's generations.

#include "meeting/key_numbering.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace jexobase {
namespace {

// A follower takes a boxed seed of a key up to a few after the newest
// signed generation's, and never of the last, after which no key can
// follow.
TEST(KeyNumberingTest, ABoxedGenerationIsTakenOnlyAFewKeysBeyondTheSigned) {
  struct Row {
    KeySpan span;
    std::uint32_t boxed;
    std::uint32_t named;
    bool taken;
  };
  const KeySpan full = full_key_span;
  const KeySpan legacy = legacy_key_span;
  for (const Row row : {
           Row{full, 0x100, 0, true},       // a newcomer's first key
           Row{full, 0x105, 0, true},       // a step of it
           Row{full, 0x1000, 0, true},      // the furthest full key taken
           Row{full, 0x1100, 0, false},     // the first beyond it
           Row{full, 0x10ff, 0x5, true},    // its last step
           Row{full, 0x11ff, 0x105, true},  // the same window after a later key
           Row{full, 0x1200, 0x105, false},
           Row{full, 0x105, 0x300, true},            // behind the list: judged elsewhere
           Row{full, 0x10000, 0x100, false},         // far ahead
           Row{full, 0xFFFFFE00, 0x100, false},      // the one before the last
           Row{full, 0xFFFFFE00, 0xFFFFF007, true},  // reached by signed lists
           Row{full, 0xFFFFFF00, 0xFFFFFE00, false},
           Row{full, 0xFFFFFF07, 0xFFFFFF00, false},
           Row{full, 0xFFFFFFFF, 0xFFFFFFFF, false},
           Row{full, 0, 0, false},
           Row{full, 0x5, 0x100, false},
           Row{legacy, 1, 0, true},    // a newcomer's first key
           Row{legacy, 16, 0, true},   // the furthest taken
           Row{legacy, 17, 0, false},  // the first beyond it
           Row{legacy, 21, 5, true},
           Row{legacy, 22, 5, false},
           Row{legacy, 3, 9, true},  // behind the list
           Row{legacy, 0x10000, 1, false},
           Row{legacy, 0xFFFFFFFE, 0xFFFFFFF0, true},  // reached by signed lists
           Row{legacy, 0xFFFFFFFF, 0xFFFFFFF0, false},
           Row{legacy, 0xFFFFFFFF, 0xFFFFFFFF, false},
           Row{legacy, 0, 0, false},
       }) {
    EXPECT_EQ(isBoxedGenerationTakeable(row.boxed, row.named, row.span), row.taken)
        << std::hex << row.boxed << " boxed, " << row.named << " signed, keys of "
        << row.span.Generations();
  }
}

// Boxes of keys past the signed one wait for a list a few at a time,
// whoever sealed them; the steps of one full key are one key, and a key at
// or behind the signed one, or one taken already, is always taken.
TEST(KeyNumberingTest, AFollowerTakesBoxesOfAFewKeysPastTheSignedAtATime) {
  struct Row {
    const char* name;
    KeySpan span;
    std::vector<std::uint32_t> boxed;
    std::uint32_t named;
    std::uint32_t asked;
    bool taken;
  };
  const KeySpan full = full_key_span;
  const KeySpan legacy = legacy_key_span;
  for (const Row& row : {
           Row{"OneMoreThanTheOutstanding", legacy, {2, 3, 4, 5}, 1, 6, false},
           Row{"TheLastOutstanding", legacy, {2, 3, 4}, 1, 5, true},
           Row{"OneTakenAlready", legacy, {2, 3, 4, 5}, 1, 5, true},
           Row{"TheSignedOne", legacy, {2, 3, 4, 5}, 1, 1, true},
           Row{"OnceTheListMovesOn", legacy, {2, 3, 4, 5}, 3, 6, true},
           Row{"StepsOfOneFullKeyCountOnce", full, {0x200, 0x201, 0x2ff, 0x300, 0x400}, 0x100,
               0x505, true},
           Row{"AFullKeyMoreThanTheOutstanding", full, {0x200, 0x300, 0x400, 0x500}, 0x100,
               0x600, false},
           Row{"AStepOfAFullKeyTakenAlready", full, {0x200, 0x300, 0x400, 0x500}, 0x100, 0x4ff,
               true},
           Row{"StillOutOfReach", legacy, {}, 1, 18, false},
       }) {
    SCOPED_TRACE(row.name);
    KeyNumbering numbering{row.span};
    for (const std::uint32_t g : row.boxed) numbering.Boxed(g, row.named);
    EXPECT_EQ(numbering.Takes(row.asked, row.named), row.taken);
  }
}

}  // namespace
}  // namespace jexobase
