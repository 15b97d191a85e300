// What a seed store keeps of the full keys before the oldest one the media
// crypto decrypts: while a lead change back may still come, every key from
// the oldest it decrypted as the lead that ended began; else nothing.

#include "meeting/full_key_floor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace jexobase {
namespace {

// One move of a store: the media crypto decrypting from a full key on, a
// full key stored (held from then on, as a store's change does), or the
// lead moving on.
struct Move {
  enum { kDecryptsFrom, kStored, kLeadChanged } kind;
  std::uint32_t first = 0;
};

struct FloorCase {
  const char* name;
  std::vector<Move> moves;
  std::vector<std::uint32_t> held;
  friend std::ostream& operator<<(std::ostream& os, const FloorCase& row) { return os << row.name; }
};

class FullKeyFloorTest : public ::testing::TestWithParam<FloorCase> {};

TEST_P(FullKeyFloorTest, KeepsFromTheFloorOnAndWhatALeadChangeBackMayAskFor) {
  FullKeyFloor floor;
  std::map<std::uint32_t, std::uint32_t> by_first;
  for (const Move& move : GetParam().moves) {
    switch (move.kind) {
      case Move::kDecryptsFrom:
        floor.DecryptsFrom(move.first);
        break;
      case Move::kStored:
        by_first[move.first] = move.first;
        break;
      case Move::kLeadChanged:
        floor.LeadChanged(by_first);
        break;
    }
    std::vector<std::uint32_t> forgotten;
    floor.Apply(by_first, [&](std::uint32_t value) { forgotten.push_back(value); });
    // Each key forgotten is told once, before it goes.
    for (std::uint32_t first : forgotten) EXPECT_FALSE(by_first.contains(first)) << first;
  }
  std::vector<std::uint32_t> held;
  for (const auto& [first, value] : by_first) held.push_back(first);
  EXPECT_EQ(held, GetParam().held);
}

constexpr auto kFrom = Move::kDecryptsFrom;
constexpr auto kStore = Move::kStored;
constexpr Move kLead{Move::kLeadChanged};

std::vector<Move> then(std::vector<Move> moves, const std::vector<Move>& more) {
  moves.insert(moves.end(), more.begin(), more.end());
  return moves;
}
// This device keys on 2 in a first lead; the lead moves and the next one
// takes over from 2, makes 3, 4 and 5 while the media crypto follows; the
// lead moves on again.
const std::vector<Move> kALeadTakenOverFromTwo{{kLead},     {kStore, 2}, {kFrom, 2},  {kLead},
                                               {kStore, 3}, {kFrom, 3},  {kStore, 4}, {kFrom, 4},
                                               {kStore, 5}, {kFrom, 5}};
const std::vector<Move> kThenTheLeadMovesOn = then(kALeadTakenOverFromTwo, {kLead});

INSTANTIATE_TEST_SUITE_P(
    Moves, FullKeyFloorTest,
    ::testing::Values(
        FloorCase{"NothingTakenForgetsNothing", {{kStore, 1}, {kStore, 2}, {kStore, 3}}, {1, 2, 3}},
        FloorCase{"ATakeForgetsEveryKeyBeforeTheFloor",
                  {{kStore, 1}, {kStore, 2}, {kStore, 3}, {kStore, 4}, {kFrom, 3}},
                  {3, 4}},
        // With no lead change to come back from, a host carrying old boxes
        // again has each forgotten as it is stored.
        FloorCase{"OldBoxesAgainAreForgottenAtOnce",
                  {{kStore, 5}, {kStore, 6}, {kFrom, 5}, {kStore, 1}, {kStore, 3}, {kStore, 2}},
                  {5, 6}},
        // The key the lead took over from stays as long as the lead; those
        // it made go as the media crypto passes them.
        FloorCase{"TheKeyTheLeadTookOverFromStaysAsLongAsTheLead", kALeadTakenOverFromTwo, {2, 5}},
        // Once the lead moved on, a box of 2 carried again finds its seed
        // held here, and the successor's key 3, below the one in use, stays
        // until the media crypto moves back to it.
        FloorCase{"TheReachOfALeadChangeBackStays",
                  then(kThenTheLeadMovesOn, {{kStore, 2}, {kStore, 3}, {kFrom, 3}}),
                  {2, 3, 5}},
        // A host carrying every old box again once the successor's key came
        // pushes nothing out: each one below the reach goes as it is stored.
        FloorCase{"OldBoxesCarriedAfterTheSuccessorsKeyLeaveItHeld",
                  then(kThenTheLeadMovesOn, {{kStore, 3}, {kStore, 1}, {kStore, 2}, {kFrom, 3}}),
                  {2, 3, 5}},
        // Boxes below the lead that ended go as they are stored.
        FloorCase{
            "BoxesBelowTheLeadThatEndedGoAtOnce", then(kThenTheLeadMovesOn, {{kStore, 1}}), {2, 5}},
        // Once the media crypto decrypts only keys newer than every key held
        // as the lead moved, the lead that ended goes; the key the new lead
        // took over from stays.
        FloorCase{"TheLeadThatEndedGoesOnceTheMediaPassesItsNewestKey",
                  then(kThenTheLeadMovesOn, {{kStore, 3}, {kFrom, 3}, {kStore, 6}, {kFrom, 6}}),
                  {5, 6}},
        // A change before the last one was passed keeps the reach of both.
        FloorCase{"ASecondLeadChangeKeepsTheReachOfTheFirst",
                  then(kThenTheLeadMovesOn, {{kLead}, {kStore, 3}}),
                  {2, 3, 5}},
        // Keys ahead of the one in use, pending or boxed ahead, all stay.
        FloorCase{"KeysAheadStay", {{kStore, 4}, {kFrom, 4}, {kStore, 6}, {kStore, 9}}, {4, 6, 9}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
