// The reach a boxed generation is taken within, counted in the keys of each
// scheme: a ratcheting meeting's full keys, a legacy meeting's generations.

#include "meeting/key_numbering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/meeting_participant.h"
#include "meeting/seed_change.h"

namespace jexobase {
namespace {

// Only the keys made since the host last named a leader are of the lead
// held: a step of a lead that ended, whose echo comes late, is not.
TEST(KeyNumberingTest, AKeyIsMadeInTheLeadOnlyOnceTheLeadBegan) {
  KeyNumbering numbering{full_key_span};
  numbering.LeadChanged();
  numbering.Made(256);
  numbering.Made(257);
  EXPECT_TRUE(numbering.MadeInLead(257));
  EXPECT_FALSE(numbering.MadeInLead(258)) << "a step not yet made";
  numbering.LeadChanged();
  EXPECT_FALSE(numbering.MadeInLead(257)) << "a step of the lead that ended";
  numbering.Made(258);
  EXPECT_TRUE(numbering.MadeInLead(258));
  EXPECT_FALSE(numbering.MadeInLead(257));
}

// Once the lead made a new key, no step of the key it replaced counts as
// made in it, not even one it made: a stranger's "mkg" naming one would
// move the leader back to a key those it rekeyed away can derive.
TEST(KeyNumberingTest, AStepOfAKeyTheLeadReplacedIsNotMadeInIt) {
  KeyNumbering numbering{full_key_span};
  numbering.LeadChanged();
  numbering.Made(256);
  numbering.Made(257);
  numbering.Made(512);
  for (std::uint32_t step : {257u, 258u, 296u, 511u}) {
    EXPECT_FALSE(numbering.MadeInLead(step)) << step;
  }
  numbering.Made(513);
  EXPECT_TRUE(numbering.MadeInLead(513));
}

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
    for (const std::uint32_t g : row.boxed) {
      numbering.Boxed(g, row.named, MeetingParticipant{}, SeedChange::kStored);
    }
    EXPECT_EQ(numbering.Takes(row.asked, row.named, MeetingParticipant{}), row.taken);
  }
}

MeetingParticipant participant(std::uint8_t n) {
  return MeetingParticipant{MeetingUserID{9, n}, n, "hw-" + std::to_string(n),
                            ParticipantProfile{"p" + std::to_string(n), 0}};
}

// A follower's numbering with the seeds it holds, as the meeting drives it:
// a box is judged, stored (the current leader's value replacing another)
// and counted; a verified list settles the boxes of the keys it passes.
class FollowerOfBoxes {
 public:
  explicit FollowerOfBoxes(KeySpan span, std::uint32_t first) : numbering_(span), named_(first) {
    numbering_.Listed(first);
    held_[first] = 'a';
  }
  // Whether the box `sender` sealed of `generation` with `seed` was taken.
  bool Box(std::uint32_t generation, char seed, const MeetingParticipant& sender) {
    if (!numbering_.Takes(generation, named_, sender)) return false;
    const auto [it, stored] = held_.try_emplace(generation, seed);
    const SeedChange change = stored              ? SeedChange::kStored
                              : it->second == seed ? SeedChange::kKept
                                                   : SeedChange::kReplaced;
    it->second = seed;
    numbering_.Boxed(generation, named_, sender, change);
    return true;
  }
  // Who sealed the seed held of the listed key, if it was boxed before any
  // list named it.
  std::optional<MeetingParticipant> List(std::uint32_t generation) {
    named_ = std::max(named_, generation);
    return numbering_.Listed(generation);
  }
  // This device made the key of `generation` as leader.
  void Made(std::uint32_t generation) { numbering_.Made(generation); }
  std::uint32_t Named() const { return named_; }
  char Held(std::uint32_t generation) const {
    const auto it = held_.find(generation);
    return it == held_.end() ? '\0' : it->second;
  }

 private:
  KeyNumbering numbering_;
  std::map<std::uint32_t, char> held_;
  std::uint32_t named_;
};

// The value of the real leader's key of round `r`: one of its own per key.
char leadersSeed(std::uint32_t r) { return static_cast<char>('A' + r % 26); }

constexpr std::uint32_t kTermKeys = 40;

// Over a long term a host holding the leader's pairwise key plants a box
// with each of the leader's keys, between the leader's genuine boxes and
// lists: a few are taken, then none of a key past the list, while every key
// the leader really makes is followed, the refused box of one taken once
// its list names a key it holds no seed of.
TEST(KeyNumberingTest, ALongTermOfPlantedBoxesMovesTheNumberingByAtMostTheBound) {
  enum class Plant { kBeforeTheLeadersBox, kAfterTheLeadersBox, kFarAhead, kBeforeAndAhead };
  struct Row {
    const char* name;
    KeySpan span;
    std::uint32_t first;
    Plant plant;
    // How many of the leader's keys the follower may hold a planted seed of
    // once their lists name them: only a box the leader's pairwise key
    // sealed after the leader's own replaces its seed, while under the
    // bound.
    std::size_t planted_followed = 0;
  };
  const MeetingParticipant leader = participant(1);
  for (const Row& row : {
           Row{"LegacyBeforeTheLeadersBox", legacy_key_span, 1, Plant::kBeforeTheLeadersBox},
           Row{"LegacyAfterTheLeadersBox", legacy_key_span, 1, Plant::kAfterTheLeadersBox,
               boxed_keys_unredeemed},
           Row{"LegacyFarAhead", legacy_key_span, 1, Plant::kFarAhead},
           Row{"LegacyBeforeAndAhead", legacy_key_span, 1, Plant::kBeforeAndAhead},
           Row{"RatchetBeforeTheLeadersBox", full_key_span, 0x100, Plant::kBeforeTheLeadersBox},
           Row{"RatchetAfterTheLeadersBox", full_key_span, 0x100, Plant::kAfterTheLeadersBox,
               boxed_keys_unredeemed},
           Row{"RatchetFarAhead", full_key_span, 0x100, Plant::kFarAhead},
           Row{"RatchetBeforeAndAhead", full_key_span, 0x100, Plant::kBeforeAndAhead},
       }) {
    SCOPED_TRACE(row.name);
    const std::uint32_t d = row.span.Generations();
    const auto key = [&](std::uint32_t r) { return row.first + r * d; };
    FollowerOfBoxes follower{row.span, row.first};
    std::size_t planted_taken = 0;
    std::size_t planted_followed = 0;
    // Counted once a box changes the seed held: one delivered again moves
    // nothing further.
    const auto plant = [&](std::uint32_t generation) {
      const bool past = row.span.First(generation) > row.span.First(follower.Named());
      const bool changes = follower.Held(generation) != 'p';
      if (follower.Box(generation, 'p', leader) && past && changes) ++planted_taken;
    };
    for (std::uint32_t r = 1; r <= kTermKeys; ++r) {
      if (row.plant == Plant::kBeforeTheLeadersBox || row.plant == Plant::kBeforeAndAhead) {
        plant(key(r));
      }
      if (row.plant == Plant::kBeforeAndAhead) plant(key(r + boxed_keys_outstanding));
      if (row.plant == Plant::kFarAhead) plant(key(r - 1 + boxed_keys_ahead));
      follower.Box(key(r), leadersSeed(r), leader);
      if (row.plant == Plant::kAfterTheLeadersBox) plant(key(r));
      follower.List(key(r));
      // The list names a key without a seed here: the boxes are read again.
      if (follower.Held(key(r)) == '\0') {
        ASSERT_TRUE(follower.Box(key(r), leadersSeed(r), leader)) << "key " << r;
      }
      if (follower.Held(key(r)) != leadersSeed(r)) ++planted_followed;
    }
    EXPECT_LE(planted_taken, boxed_keys_unredeemed + boxed_keys_outstanding);
    EXPECT_LE(planted_followed, row.planted_followed);
    EXPECT_EQ(follower.Held(key(kTermKeys)), leadersSeed(kTermKeys));
  }
}

// The real leader's boxes mostly come before the lists naming their keys;
// over a long term every one is taken as it comes, whatever else a term
// holds that a real leader's does.
TEST(KeyNumberingTest, TheRealLeadersBoxesBeforeTheirListsAreAlwaysTakenOverALongTerm) {
  // Keys `first` + r * span for r in 1 .. kTermKeys, boxed by `leader`.
  struct Term {
    KeySpan span;
    std::uint32_t first;
    FollowerOfBoxes& follower;
    std::uint32_t Key(std::uint32_t r) const { return first + r * span.Generations(); }
  };
  struct Row {
    const char* name;
    KeySpan span;
    std::uint32_t first;
    // Boxes and lists of one term; false once a box the leader sent was
    // refused.
    std::function<bool(const Term&)> term;
  };
  const MeetingParticipant a = participant(1);
  const MeetingParticipant b = participant(2);
  // Each key boxed by `by` before its list, from round `from` to `to`,
  // skipping the lists of `lost` (a host overwrote them).
  const auto keys = [](const Term& t, const MeetingParticipant& by, std::uint32_t from,
                       std::uint32_t to, std::vector<std::uint32_t> lost = {}) {
    for (std::uint32_t r = from; r <= to; ++r) {
      if (!t.follower.Box(t.Key(r), leadersSeed(r), by)) return false;
      if (std::find(lost.begin(), lost.end(), r) == lost.end()) t.follower.List(t.Key(r));
    }
    return true;
  };
  const auto each_before = [&](const Term& t) { return keys(t, a, 1, kTermKeys); };
  const auto each_after = [&](const Term& t) {
    for (std::uint32_t r = 1; r <= kTermKeys; ++r) {
      t.follower.List(t.Key(r));
      if (!t.follower.Box(t.Key(r), leadersSeed(r), a)) return false;
    }
    return true;
  };
  const auto each_twice = [&](const Term& t) {
    for (std::uint32_t r = 1; r <= kTermKeys; ++r) {
      if (!t.follower.Box(t.Key(r), leadersSeed(r), a)) return false;
      if (!t.follower.Box(t.Key(r), leadersSeed(r), a)) return false;
      t.follower.List(t.Key(r));
    }
    return true;
  };
  // A take-over key and a departure's right after it, before any list.
  const auto take_over = [&](const Term& t) {
    return t.follower.Box(t.Key(1), leadersSeed(1), a) && keys(t, a, 2, kTermKeys);
  };
  // A list lost now and then: fewer than the bound over the term.
  const auto lost = [&](const Term& t) { return keys(t, a, 1, kTermKeys, {7, 19, 31}); };
  // Joins between keys: the lists name steps of the key in use.
  const auto steps = [&](const Term& t) {
    for (std::uint32_t r = 1; r <= kTermKeys; ++r) {
      if (!keys(t, a, r, r)) return false;
      t.follower.List(t.Key(r) + 1);
      t.follower.List(t.Key(r) + 2);
    }
    return true;
  };
  // The lead moves from a to b, which takes over, a departure right after.
  const auto leader_change = [&](const Term& t) {
    return keys(t, a, 1, kTermKeys / 2) &&
           t.follower.Box(t.Key(kTermKeys / 2 + 1), leadersSeed(kTermKeys / 2 + 1), b) &&
           keys(t, b, kTermKeys / 2 + 2, kTermKeys);
  };
  // A former leader whose pairwise key planted past its bound costs its
  // successor nothing.
  const auto former_planted = [&](const Term& t) {
    for (std::uint32_t r = 1; r <= 2 * boxed_keys_unredeemed; ++r) {
      t.follower.Box(t.Key(r), 'p', a);
      t.follower.Box(t.Key(r), leadersSeed(r), a);
      t.follower.List(t.Key(r));
    }
    return keys(t, b, 2 * boxed_keys_unredeemed + 1, kTermKeys);
  };
  for (const Row& row : {
           Row{"LegacyEachBoxBeforeItsList", legacy_key_span, 1, each_before},
           Row{"LegacyEachBoxAfterItsList", legacy_key_span, 1, each_after},
           Row{"LegacyEachBoxTwice", legacy_key_span, 1, each_twice},
           Row{"LegacyATakeOverAndADepartureBeforeAnyList", legacy_key_span, 1, take_over},
           Row{"LegacyAListLostNowAndThen", legacy_key_span, 1, lost},
           Row{"LegacyALeaderChange", legacy_key_span, 1, leader_change},
           Row{"LegacyAFormerLeadersPlantedBoxes", legacy_key_span, 1, former_planted},
           Row{"RatchetEachBoxBeforeItsList", full_key_span, 0x100, each_before},
           Row{"RatchetATakeOverAndADepartureBeforeAnyList", full_key_span, 0x100, take_over},
           Row{"RatchetAListLostNowAndThen", full_key_span, 0x100, lost},
           Row{"RatchetJoinsBetweenKeys", full_key_span, 0x100, steps},
           Row{"RatchetALeaderChange", full_key_span, 0x100, leader_change},
       }) {
    SCOPED_TRACE(row.name);
    FollowerOfBoxes follower{row.span, row.first};
    EXPECT_TRUE(row.term(Term{row.span, row.first, follower}));
    EXPECT_EQ(follower.Held(row.first + kTermKeys * row.span.Generations()),
              leadersSeed(kTermKeys));
  }
}

// A leader whose host overwrites lists between verified ones leaves boxes
// each verified list lets off, however many lists run lost: every box is
// taken as it comes while fewer than boxed_keys_outstanding wait for a
// list. Past that, as when four run lost, its boxes wait for the lists
// naming their keys (a box is no signed value: a planted run looks the
// same), and every key it makes is still followed.
TEST(KeyNumberingTest, ALeaderWhoseListsAreOverwrittenIsFollowedOnceAListNamesEachKey) {
  struct Row {
    const char* name;
    // Every how many keys a list of the leader's is verified.
    std::uint32_t verified_every;
    bool some_wait;
  };
  const MeetingParticipant leader = participant(1);
  for (const KeySpan span : {legacy_key_span, full_key_span}) {
    for (const Row row :
         {Row{"EveryOtherListLost", 2, false}, Row{"TwoListsRunningLost", 3, false},
          Row{"ThreeListsRunningLost", 4, false}, Row{"FourListsRunningLost", 5, true}}) {
      SCOPED_TRACE(std::string(row.name) + ", keys of " + std::to_string(span.Generations()));
      const std::uint32_t first = span.Generations() == 1 ? 1 : 0x100;
      const auto key = [&](std::uint32_t r) { return first + r * span.Generations(); };
      FollowerOfBoxes follower{span, first};
      std::size_t waited = 0;
      for (std::uint32_t r = 1; r <= kTermKeys; ++r) {
        const bool taken = follower.Box(key(r), leadersSeed(r), leader);
        if (r % row.verified_every != 0 && r != kTermKeys) continue;
        follower.List(key(r));
        if (!taken) {
          ++waited;
          EXPECT_TRUE(follower.Box(key(r), leadersSeed(r), leader)) << "key " << r;
        }
      }
      EXPECT_EQ(waited > 0, row.some_wait);
      EXPECT_EQ(follower.Held(key(kTermKeys)), leadersSeed(kTermKeys));
    }
  }
}

// A list answers who sealed the seed held of the key it names when that box
// came before any list named the key: a leader whose list names a key
// boxed by an earlier leader's pairwise key holds a seed that host knows,
// unless its own box replaced it.
TEST(KeyNumberingTest, AListNamesTheSealerOfASeedBoxedAheadOfEveryList) {
  struct Row {
    const char* name;
    // (sealer, seed) boxed before the list, then after it.
    std::vector<std::pair<std::uint8_t, char>> before;
    std::vector<std::pair<std::uint8_t, char>> after;
    std::optional<std::uint8_t> sealer;
  };
  for (const KeySpan span : {legacy_key_span, full_key_span}) {
    const std::uint32_t first = span.Generations() == 1 ? 1 : 0x100;
    const std::uint32_t next = first + span.Generations();
    for (const Row& row : {
             Row{"BoxedAhead", {{1, 'p'}}, {}, 1},
             Row{"ReplacedByTheNextLeader", {{1, 'p'}, {2, 'b'}}, {}, 2},
             Row{"TheSameSeedAgain", {{1, 'p'}, {2, 'p'}}, {}, 1},
             Row{"BoxedOnlyOnceListed", {}, {{1, 'p'}}, std::nullopt},
         }) {
      SCOPED_TRACE(std::string(row.name) + ", keys of " + std::to_string(span.Generations()));
      FollowerOfBoxes follower{span, first};
      for (const auto& [sealer, seed] : row.before) follower.Box(next, seed, participant(sealer));
      follower.List(next);
      for (const auto& [sealer, seed] : row.after) follower.Box(next, seed, participant(sealer));
      const std::optional<MeetingParticipant> answered = follower.List(next);
      ASSERT_EQ(answered.has_value(), row.sealer.has_value());
      if (row.sealer) {
        EXPECT_EQ(*answered, participant(*row.sealer));
      }
      // A list of a later key names no seed of this one.
      EXPECT_FALSE(follower.List(next + span.Generations()));
    }
  }
}

// Over a long meeting the lead comes back to a genuine leader again and
// again, each time when its predecessor leaves: its take-over key and the
// departure's right after it are boxed before any list (or the
// departure's only once its list came), and the list passes the take-over
// key for the very next one. However many rounds the meeting has run, each
// of its boxes is taken as it comes, as in the first round.
TEST(KeyNumberingTest, AGenuineLeaderWhoseLeadComesBackHasItsBoxesTakenAsInTheFirstRound) {
  const MeetingParticipant a = participant(1);
  const MeetingParticipant b = participant(2);
  constexpr std::uint32_t kRounds = boxed_keys_unredeemed;
  for (const KeySpan span : {legacy_key_span, full_key_span}) {
    for (const auto& [rounds, departure_listed_first] :
         {std::pair{kRounds, false}, std::pair{4 * kRounds, false}, std::pair{4 * kRounds, true}}) {
      SCOPED_TRACE(std::to_string(span.Generations()) + " a key, " + std::to_string(rounds) +
                   " rounds" + (departure_listed_first ? ", the departure's box after its list" : ""));
      const std::uint32_t first = span.Generations() == 1 ? 1 : 0x100;
      FollowerOfBoxes follower{span, first};
      std::uint32_t r = 0;
      const auto key = [&] { return first + ++r * span.Generations(); };
      for (std::uint32_t round = 1; round <= rounds; ++round) {
        // a takes over, then keys away from the predecessor it succeeded.
        const std::uint32_t take_over = key();
        EXPECT_TRUE(follower.Box(take_over, leadersSeed(r), a)) << "a's take-over, round " << round;
        const std::uint32_t departure = key();
        if (departure_listed_first) follower.List(departure);
        EXPECT_TRUE(follower.Box(departure, leadersSeed(r), a)) << "a's departure, round " << round;
        follower.List(departure);
        // b leads a while, a list naming each of its keys.
        const std::uint32_t bs = key();
        EXPECT_TRUE(follower.Box(bs, leadersSeed(r), b)) << "b's key, round " << round;
        follower.List(bs);
      }
    }
  }
}

// The lead goes back and forth between a and b (or this device) faster than
// any list of theirs is verified: each takes over past every key held, and
// every box is taken as it comes, however many leads run before a list
// names a key.
TEST(KeyNumberingTest, LeadsChangingHandsBeforeTheirListsHaveEveryBoxTaken) {
  struct Row {
    const char* name;
    std::uint32_t keys_per_lead;
    // Every how many leads a list is verified.
    std::uint32_t listed_every;
    // Every other lead is this device's own, boxing it nothing.
    bool leads_in_turn = false;
  };
  const MeetingParticipant leaders[] = {participant(1), participant(2)};
  for (const KeySpan span : {legacy_key_span, full_key_span}) {
    for (const Row row : {Row{"OneKeyAListEveryFifthLead", 1, 5},
                          Row{"TwoKeysAListEveryFourthLead", 2, 4},
                          Row{"OneKeyAListOnlyAtTheReach", 1, boxed_keys_ahead},
                          Row{"ThisDeviceLeadingInTurn", 1, 2 * boxed_keys_outstanding + 1, true}}) {
      SCOPED_TRACE(std::string(row.name) + ", keys of " + std::to_string(span.Generations()));
      const std::uint32_t first = span.Generations() == 1 ? 1 : 0x100;
      FollowerOfBoxes follower{span, first};
      std::uint32_t r = 0;
      for (std::uint32_t lead = 1; lead <= 4 * row.listed_every; ++lead) {
        for (std::uint32_t k = 0; k < row.keys_per_lead; ++k) {
          ++r;
          if (row.leads_in_turn && lead % 2 == 0) {
            follower.Made(first + r * span.Generations());
            continue;
          }
          EXPECT_TRUE(follower.Box(first + r * span.Generations(), leadersSeed(r),
                                   leaders[lead % 2]))
              << "lead " << lead << ", key " << r;
        }
        if (lead % row.listed_every == 0) follower.List(first + r * span.Generations());
      }
      if (!row.leads_in_turn) {
        EXPECT_EQ(follower.Held(first + r * span.Generations()), leadersSeed(r));
      }
    }
  }
}

// A long meeting of runs of leads changing hands before their lists come
// (a and b in turn, one key each, a list after every fourth lead): however
// many runs went before, N or 4N, every box of a run is still taken, and a
// newcomer leading after them still gets boxed_keys_outstanding keys past
// the list and no more: neither the let-off nor the bound wears with the
// meeting's age.
TEST(KeyNumberingTest, RunsOfLeadsChangingHandsKeepEveryBoxTakenAndTheBoundAsInTheFirst) {
  const MeetingParticipant leaders[] = {participant(1), participant(2)};
  constexpr std::uint32_t kLeadsARun = boxed_keys_outstanding;
  for (const KeySpan span : {legacy_key_span, full_key_span}) {
    SCOPED_TRACE("keys of " + std::to_string(span.Generations()));
    const std::uint32_t first = span.Generations() == 1 ? 1 : 0x100;
    FollowerOfBoxes follower{span, first};
    std::uint32_t r = 0;
    const auto key = [&] { return first + ++r * span.Generations(); };
    std::uint8_t newcomer = 10;
    for (const std::uint32_t runs : {4u, 16u}) {
      for (std::uint32_t run = 0; run < runs; ++run) {
        for (std::uint32_t lead = 0; lead < kLeadsARun; ++lead) {
          const std::uint32_t generation = key();
          EXPECT_TRUE(follower.Box(generation, leadersSeed(r), leaders[lead % 2]))
              << "run " << run << ", lead " << lead;
        }
        follower.List(first + r * span.Generations());
      }
      SCOPED_TRACE(std::to_string(runs) + " runs more");
      const MeetingParticipant fresh = participant(newcomer++);
      for (std::size_t i = 0; i < boxed_keys_outstanding; ++i) {
        EXPECT_TRUE(follower.Box(key(), 'n', fresh)) << "the newcomer's box " << i;
      }
      const std::uint32_t past = first + (r + 1) * span.Generations();
      EXPECT_FALSE(follower.Box(past, 'n', fresh)) << "the newcomer's box past the bound";
      follower.List(first + r * span.Generations());
    }
  }
}

// A hostile a leads in turn with a genuine b, whose lists the lead changes
// outrun. Within each lead of its a's boxes wait at most
// boxed_keys_outstanding at a time; a seed b's box replaces counts against a
// inside a run of leads like any other, until a is taken for no more keys
// past the list; a key before the newest box held waits beside every box
// past the list; boxes past the listed key still wait and count.
TEST(KeyNumberingTest, AHostileLeaderAmongLeadsChangingHandsPlantsWithinTheBound) {
  const MeetingParticipant a = participant(1);
  const MeetingParticipant b = participant(2);
  struct Row {
    const char* name;
    // Plays the term on keys `key(r)`; answers whether a's last box, the
    // attacker's, was refused as it should be.
    std::function<bool(FollowerOfBoxes&, const std::function<std::uint32_t(std::uint32_t)>&)>
        term;
  };
  const auto more_than_outstanding_in_one_lead = [&](FollowerOfBoxes& f, const auto& key) {
    // b's lead, then a's: a's take-over and planted boxes, none listed.
    if (!f.Box(key(1), 'b', b)) return false;
    std::uint32_t r = 1;
    for (std::size_t i = 0; i < boxed_keys_outstanding; ++i) {
      if (!f.Box(key(++r), 'p', a)) return false;
    }
    return !f.Box(key(++r), 'p', a);
  };
  const auto into_a_gap_before_the_newest = [&](FollowerOfBoxes& f, const auto& key) {
    // Leads a, b, a, b (the last skipping a key), then a again.
    if (!f.Box(key(1), 'a', a) || !f.Box(key(2), 'b', b) || !f.Box(key(3), 'a', a) ||
        !f.Box(key(5), 'b', b) || !f.Box(key(6), 'a', a)) {
      return false;
    }
    return !f.Box(key(4), 'p', a);
  };
  const auto replaced_inside_a_run_of_leads = [&](FollowerOfBoxes& f, const auto& key) {
    std::uint32_t r = 0;
    for (std::size_t round = 0; round < boxed_keys_unredeemed; ++round) {
      // a's genuine key and a planted seed of the next, which b's take-over
      // replaces; b's list names it.
      if (!f.Box(key(++r), 'a', a) || !f.Box(key(r + 1), 'p', a) || !f.Box(key(++r), 'b', b)) {
        return false;
      }
      f.List(key(r));
    }
    return !f.Box(key(++r), 'a', a);
  };
  const auto past_the_listed_key = [&](FollowerOfBoxes& f, const auto& key) {
    std::uint32_t r = 0;
    for (std::size_t i = 0; i < boxed_keys_outstanding; ++i) {
      if (!f.Box(key(++r), 'p', a)) return false;
    }
    // A list names a's second key: two of its boxes still wait, two more
    // join them.
    f.List(key(2));
    if (!f.Box(key(++r), 'p', a) || !f.Box(key(++r), 'p', a)) return false;
    return !f.Box(key(++r), 'p', a);
  };
  for (const KeySpan span : {legacy_key_span, full_key_span}) {
    for (const Row& row : {Row{"MoreThanTheOutstandingInOneLead", more_than_outstanding_in_one_lead},
                           Row{"IntoAGapBeforeTheNewestBox", into_a_gap_before_the_newest},
                           Row{"ReplacedInsideARunOfLeads", replaced_inside_a_run_of_leads},
                           Row{"PastTheListedKey", past_the_listed_key}}) {
      SCOPED_TRACE(std::string(row.name) + ", keys of " + std::to_string(span.Generations()));
      const std::uint32_t first = span.Generations() == 1 ? 1 : 0x100;
      FollowerOfBoxes follower{span, first};
      EXPECT_TRUE(row.term(follower, [&](std::uint32_t r) { return first + r * span.Generations(); }));
    }
  }
}

}  // namespace
}  // namespace jexobase
