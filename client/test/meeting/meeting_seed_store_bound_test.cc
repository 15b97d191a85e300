// Long runs of full rekeys on either key scheme: each round a newcomer
// joins, the newcomer of the round before leaves, and the meeting's time
// runs on past a timed rekey; in some rows the lead then moves between p0
// and p1. The full keys a device's host can still read of its seed store
// stay within the same bound after N and 4N rounds: what nobody can ask for
// any more is given back.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/meeting_option_type.h"
#include "api/participant_left_reason.h"
#include "meeting/hub_keys.h"
#include "meeting/meeting_adapter.h"
#include "meeting/ratchet.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

constexpr std::chrono::seconds kKeyedWithin{60};
// A timed rekey comes this long after the last one at the latest.
constexpr std::chrono::seconds kRekeyPeriod{300};
constexpr std::size_t kN = 3;
// A key still decrypts this long after its holder stopped encrypting with it.
constexpr std::chrono::seconds kRetiredKeysDecryptFor{11};
// Once a round has settled: the key in use, one the media crypto still
// decrypts or switches to, and one stored below those.
constexpr std::size_t kFullKeysHeldAtMost = 3;
// With the lead moving each round: the key in use, the one the lead took
// over from, and, until the media crypto's next take, the keys the lead
// before held as it began.
constexpr std::size_t kFullKeysHeldAtMostAsTheLeadMoves = 4;

struct Scheme {
  const char* name;
  bool ratchet;
  // Each round ends with the lead moving to the other of p0 and p1.
  bool lead_moves = false;
  friend std::ostream& operator<<(std::ostream& os, Scheme const& row) { return os << row.name; }
};

// p0 leads p1 (or p1 p0, once the lead moved); the newcomers come and go.
class MeetingSeedStoreBoundTest : public ::testing::TestWithParam<Scheme> {
 protected:
  MeetingSeedStoreBoundTest() : hub(2) {}

  void SetUp() override {
    for (std::size_t i : {0, 1}) enter(i);
    ASSERT_TRUE(hub.PumpWithClockUntil([&] { return onOneKey(); }, kKeyedWithin));
  }

  void enter(std::size_t i) {
    hub[i].Adapter().Join(hub[i].me);
    hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, GetParam().ratchet);
    hub[i].Adapter().SetLeader(hub[leader].me);
  }
  std::vector<std::size_t> members() const {
    std::vector<std::size_t> all{0, 1};
    if (newcomer) all.push_back(*newcomer);
    return all;
  }
  // Every member encrypts with the leader's key and holds it.
  bool onOneKey() {
    std::uint32_t const in_use = keys.encrypting(leader);
    for (std::size_t i : members()) {
      if (keys.encrypting(i) != in_use || !keys.holdsTheKeyOf(i, leader, in_use)) return false;
    }
    return in_use != 0;
  }
  // Waits for a key newer than the one in use before, on every member.
  void rekeyed(std::uint32_t before) {
    ASSERT_TRUE(hub.PumpWithClockUntil(
        [&] { return keys.encrypting(leader) > before && onOneKey(); }, kKeyedWithin))
        << "p0 encrypts with " << keys.encrypting(0) << ", p1 with " << keys.encrypting(1);
    ASSERT_TRUE(hub.Settle());
  }

  void round() {
    std::size_t const joining = hub.Seat(testing::MeetingHub::ParticipantAt(hub.size())).index;
    std::optional<std::size_t> const leaving = newcomer;
    newcomer = joining;
    enter(joining);
    ASSERT_TRUE(hub.PumpWithClockUntil(
        [&] { return hub.ShownKeyed(members(), members()) && onOneKey(); }, kKeyedWithin));
    ASSERT_TRUE(hub.Settle());
    if (leaving) {
      std::uint32_t const before = keys.encrypting(0);
      hub[*leaving].Adapter().Leave();
      for (std::size_t i : members()) {
        hub[i].Adapter().OnParticipantLeave(hub[*leaving].me, ParticipantLeftReason_Left);
      }
      rekeyed(before);
      hub.host.LetGoPostsOf(hub[*leaving].me);
    }
    std::uint32_t before = keys.encrypting(leader);
    hub.clock.Advance(kRekeyPeriod);
    rekeyed(before);
    if (!GetParam().lead_moves) return;
    leader = 1 - leader;
    for (std::size_t i : members()) hub[i].Adapter().SetLeader(hub[leader].me);
    ASSERT_TRUE(hub.PumpWithClockUntil(
        [&] { return keys.encrypting(leader) >= before && onOneKey(); }, kKeyedWithin))
        << "p0 encrypts with " << keys.encrypting(0) << ", p1 with " << keys.encrypting(1);
    // The keys of the lead that ended go once nobody decrypts with them.
    hub.clock.Advance(kRetiredKeysDecryptFor);
    ASSERT_TRUE(hub.Settle());
  }

  // The full keys participant i's host can read, from the first up to the
  // one in use.
  std::vector<std::uint32_t> fullKeysReadable(std::size_t i) {
    std::uint32_t const newest = keys.encrypting(i);
    std::uint32_t const step = GetParam().ratchet ? full_gen_delta : 1;
    std::vector<std::uint32_t> readable;
    for (std::uint32_t g = GetParam().ratchet ? first_generation : 1; g <= newest; g += step) {
      if (keys.holds(i, g)) readable.push_back(g);
    }
    return readable;
  }

  testing::MeetingHub hub;
  testing::HubKeys keys{hub};
  std::optional<std::size_t> newcomer;
  std::size_t leader = 0;
};

TEST_P(MeetingSeedStoreBoundTest, TheFullKeysHeldStayWithinTheBoundAfterFourTimesTheRekeys) {
  for (std::size_t r = 1; r <= 4 * kN; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    round();
    if (HasFatalFailure()) return;
    if (r != kN && r != 4 * kN) continue;
    for (std::size_t i : {0, 1}) {
      std::vector<std::uint32_t> const readable = fullKeysReadable(i);
      EXPECT_LE(readable.size(),
                GetParam().lead_moves ? kFullKeysHeldAtMostAsTheLeadMoves : kFullKeysHeldAtMost)
          << "p" << i << " after " << r << " rounds holds " << ::testing::PrintToString(readable);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachScheme, MeetingSeedStoreBoundTest,
                         ::testing::Values(Scheme{"Ratchet", true}, Scheme{"Legacy", false},
                                           Scheme{"RatchetLeadMoves", true, true},
                                           Scheme{"LegacyLeadMoves", false, true}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
