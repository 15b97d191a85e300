// Long runs of full rekeys on either key scheme: each round a newcomer
// joins, the newcomer of the round before leaves, and the meeting's time
// runs on past a timed rekey. The full keys a device's host can still read
// of its seed store stay within the same bound after N and 4N rounds: what
// nobody can ask for any more is given back.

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
// Once a round has settled: the key in use, one the media crypto still
// decrypts or switches to, and one stored below those.
constexpr std::size_t kFullKeysHeldAtMost = 3;

struct Scheme {
  const char* name;
  bool ratchet;
  friend std::ostream& operator<<(std::ostream& os, Scheme const& row) { return os << row.name; }
};

// p0 leads p1; the newcomers come and go.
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
    hub[i].Adapter().SetLeader(hub[0].me);
  }
  std::vector<std::size_t> members() const {
    std::vector<std::size_t> all{0, 1};
    if (newcomer) all.push_back(*newcomer);
    return all;
  }
  // Every member encrypts with the leader's key and holds it.
  bool onOneKey() {
    std::uint32_t const in_use = keys.encrypting(0);
    for (std::size_t i : members()) {
      if (keys.encrypting(i) != in_use || !keys.holdsTheKeyOf(i, 0, in_use)) return false;
    }
    return in_use != 0;
  }
  // Waits for a key newer than the one in use before, on every member.
  void rekeyed(std::uint32_t before) {
    ASSERT_TRUE(hub.PumpWithClockUntil([&] { return keys.encrypting(0) > before && onOneKey(); },
                                       kKeyedWithin))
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
    std::uint32_t const before = keys.encrypting(0);
    hub.clock.Advance(kRekeyPeriod);
    rekeyed(before);
  }

  // The full keys participant i's host can read, from the first up to the
  // one in use.
  std::size_t fullKeysReadable(std::size_t i) {
    std::uint32_t const newest = keys.encrypting(i);
    std::size_t readable = 0;
    if (GetParam().ratchet) {
      for (std::uint32_t g = first_generation; g <= newest; g += full_gen_delta) {
        readable += keys.holds(i, g) ? 1 : 0;
      }
    } else {
      for (std::uint32_t g = 1; g <= newest; ++g) {
        readable += keys.holds(i, g) ? 1 : 0;
      }
    }
    return readable;
  }

  testing::MeetingHub hub;
  testing::HubKeys keys{hub};
  std::optional<std::size_t> newcomer;
};

TEST_P(MeetingSeedStoreBoundTest, TheFullKeysHeldStayWithinTheBoundAfterFourTimesTheRekeys) {
  for (std::size_t r = 1; r <= 4 * kN; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    round();
    if (HasFatalFailure()) return;
    if (r != kN && r != 4 * kN) continue;
    for (std::size_t i : {0, 1}) {
      EXPECT_LE(fullKeysReadable(i), kFullKeysHeldAtMost)
          << "p" << i << " after " << r << " rounds, encrypting with " << keys.encrypting(i);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachScheme, MeetingSeedStoreBoundTest,
                         ::testing::Values(Scheme{"Ratchet", true}, Scheme{"Legacy", false}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
