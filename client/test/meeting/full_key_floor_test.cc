// What a seed store keeps of the full keys before the oldest one the media
// crypto decrypts: the one stored there last, nothing else.

#include "meeting/full_key_floor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace jexobase {
namespace {

// One move of a store: the media crypto decrypting from a full key on, or a
// full key stored (held from then on, as a store's change does).
struct Move {
  enum { kDecryptsFrom, kStored } kind;
  std::uint32_t first;
};

struct FloorCase {
  const char* name;
  std::vector<Move> moves;
  std::vector<std::uint32_t> held;
  friend std::ostream& operator<<(std::ostream& os, const FloorCase& row) { return os << row.name; }
};

class FullKeyFloorTest : public ::testing::TestWithParam<FloorCase> {};

TEST_P(FullKeyFloorTest, KeepsFromTheFloorOnAndTheLastStoredBelowIt) {
  FullKeyFloor floor;
  std::map<std::uint32_t, std::uint32_t> by_first;
  std::vector<std::uint32_t> forgotten;
  for (const Move& move : GetParam().moves) {
    if (move.kind == Move::kDecryptsFrom) {
      floor.DecryptsFrom(move.first);
    } else {
      by_first[move.first] = move.first;
      floor.Stored(move.first);
    }
    floor.Apply(by_first, [&](std::uint32_t value) { forgotten.push_back(value); });
  }
  std::vector<std::uint32_t> held;
  for (const auto& [first, value] : by_first) held.push_back(first);
  EXPECT_EQ(held, GetParam().held);
  // Each key forgotten is told once, before it goes.
  for (std::uint32_t first : forgotten) EXPECT_FALSE(by_first.contains(first)) << first;
}

constexpr auto kFrom = Move::kDecryptsFrom;
constexpr auto kStore = Move::kStored;

INSTANTIATE_TEST_SUITE_P(
    Moves, FullKeyFloorTest,
    ::testing::Values(
        FloorCase{"NothingTakenForgetsNothing", {{kStore, 1}, {kStore, 2}, {kStore, 3}}, {1, 2, 3}},
        FloorCase{"ATakeForgetsEveryKeyBeforeTheFloor",
                  {{kStore, 1}, {kStore, 2}, {kStore, 3}, {kStore, 4}, {kFrom, 3}},
                  {3, 4}},
        // A host carrying old boxes again keeps one of them at a time.
        FloorCase{"OldBoxesAgainKeepOnlyTheLastBelowTheFloor",
                  {{kStore, 5}, {kStore, 6}, {kFrom, 5}, {kStore, 1}, {kStore, 3}, {kStore, 2}},
                  {2, 5, 6}},
        // The successor's key a lead change back moves to, boxed after this
        // device's own later key was taken, stays until taken itself.
        FloorCase{"TheKeyMovedBackToStaysBelowTheFloor",
                  {{kStore, 4}, {kStore, 5}, {kFrom, 5}, {kStore, 3}, {kFrom, 5}, {kFrom, 3}},
                  {3, 5}},
        // A take of the key in use again, once the one before it no longer
        // decrypts, keeps it too; the next key stored below takes its place.
        FloorCase{"TheKeyBelowStaysAsTheFloorRisesUntilAnotherIsStoredBelow",
                  {{kStore, 4}, {kFrom, 4}, {kStore, 2}, {kStore, 5}, {kFrom, 5}, {kStore, 1}},
                  {1, 5}},
        // Keys ahead of the one in use, pending or boxed ahead, all stay.
        FloorCase{"KeysAheadStay", {{kStore, 4}, {kFrom, 4}, {kStore, 6}, {kStore, 9}}, {4, 6, 9}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
