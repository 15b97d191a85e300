// "ff" is a plain meeting value: any participant can rewrite it, before the
// first leader leads or once the meeting is keyed, to the other scheme or to
// the one a newcomer's own option names. Each newcomer still runs the scheme
// the leader keys the meeting with: it is keyed with everybody else, hears
// them and is heard, and still once the next newcomer joins.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "client/meeting.pb.h"
#include "core/protocol_constants.h"
#include "meeting/meeting_adapter.h"
#include "meeting/ratchet.h"
#include "support/hostile_hub_seat.h"
#include "support/meeting_hub.h"
#include "support/system_meeting_media.h"

namespace jexobase {
namespace {

// Far short of the periodic full key, which would key everybody anyway.
constexpr std::chrono::seconds kKeyedWithin{40};

// When the seat writes "ff".
enum class Moment {
  kBeforeTheFirstSetLeader,
  // p0 leads p1 and p2, keyed; p3 has not joined.
  kOnceKeyed,
  // p3 is keyed; p4 has not joined.
  kBetweenNewcomers,
};

struct Rewrite {
  const char* name;
  // Every host's ratchet option: the leader's scheme.
  bool meeting_ratchets;
  // What is written under "ff", version byte included.
  std::vector<std::uint8_t> (*flags)(bool meeting_ratchets);
  Moment when;
  // p1's host writes the same once more between the newcomers.
  bool second_seat;
  // The newcomers' hosts set the option to the other scheme, the one the
  // rewritten "ff" names: it agrees with their own.
  bool newcomers_option_other = false;
};

std::vector<std::uint8_t> otherScheme(bool meeting_ratchets) {
  client::FeatureFlags flags;
  (*flags.mutable_flags())["ratchet"] = !meeting_ratchets;
  std::string const bytes = flags.SerializeAsString();
  return testing::MeetingHub::Versioned(1, {bytes.begin(), bytes.end()});
}

std::vector<std::uint8_t> garbled(bool /*meeting_ratchets*/) {
  return testing::MeetingHub::Versioned(1, {0x0a, 0x05, 0x72});
}

class MeetingRewrittenFlagsTest : public ::testing::TestWithParam<Rewrite> {
 protected:
  MeetingRewrittenFlagsTest() : hub(5) {}

  void join(std::size_t i) {
    bool const newcomer = i >= 3;
    bool const other = newcomer && GetParam().newcomers_option_other;
    hub[i].Adapter().Join(hub[i].me);
    hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, GetParam().meeting_ratchets != other);
  }
  bool within(std::chrono::seconds bound, std::function<bool()> const& done) {
    return hub.PumpWithClockUntil(done, bound);
  }
  aesgcm::IE2EEMeetingCrypto& media(std::size_t i) {
    return *hub[i].Adapter().GetE2EEMeetingCrypto();
  }
  std::uint32_t encrypting(std::size_t i) { return media(i).GetEncryptGeneration(); }
  std::vector<std::uint8_t> flags() const {
    return GetParam().flags(GetParam().meeting_ratchets);
  }
  // The seat writes "ff" when the row says so.
  void write(Moment moment) {
    if (GetParam().when == moment) mallory.Store(kMeetingValueFeatureFlags, flags());
  }
  // Whether every member encrypts with p0's key, one of the leader's scheme
  // made after `after`, and each shows every member keyed.
  bool onTheLeadersKey(std::vector<std::size_t> const& members, std::uint32_t after) {
    std::uint32_t const g = encrypting(0);
    bool const ratchet_generation = g >= first_generation;
    if (g <= after || ratchet_generation != GetParam().meeting_ratchets) return false;
    for (std::size_t i : members) {
      if (encrypting(i) != g) return false;
    }
    return hub.ShownKeyed(members, members);
  }
  // Whether every other member opens what `newcomer` seals, and it opens
  // what each of them seals.
  bool hearsAndIsHeard(std::size_t newcomer, std::vector<std::size_t> const& members) {
    return std::all_of(members.begin(), members.end(), [&](std::size_t other) {
      return other == newcomer || testing::HearEachOther(media(newcomer), hub[newcomer].me,
                                                         media(other), hub[other].me);
    });
  }

  testing::MeetingHub hub;
  testing::HostileHubSeat mallory{hub};
};

TEST_P(MeetingRewrittenFlagsTest, NewcomersRunTheLeadersSchemeAndAreKeyed) {
  std::vector<std::size_t> members = {0, 1, 2};
  for (std::size_t i : members) join(i);
  write(Moment::kBeforeTheFirstSetLeader);
  hub[1].Adapter().SetLeader(hub[0].me);
  hub[2].Adapter().SetLeader(hub[0].me);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return hub.KeyPackPosted(1) && hub.KeyPackPosted(2); }));
  hub[0].Adapter().SetLeader(hub[0].me);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return onTheLeadersKey(members, 0); }))
      << "p0 encrypts with " << encrypting(0) << ", p1 with " << encrypting(1);
  write(Moment::kOnceKeyed);

  for (std::size_t newcomer : {3u, 4u}) {
    SCOPED_TRACE("p" + std::to_string(newcomer) + " joins");
    if (newcomer == 4) {
      write(Moment::kBetweenNewcomers);
      if (GetParam().second_seat) hub[1].app.SetMeetingValue(kMeetingValueFeatureFlags, flags());
    }
    std::uint32_t const held = encrypting(0);
    join(newcomer);
    hub[newcomer].Adapter().SetLeader(hub[0].me);
    for (std::size_t i : members) hub[i].Adapter().OnParticipantJoin(hub[newcomer].me);
    members.push_back(newcomer);
    EXPECT_TRUE(within(kKeyedWithin, [&] {
      return onTheLeadersKey(members, held) && hearsAndIsHeard(newcomer, members);
    })) << "p0 encrypts with " << encrypting(0) << ", p3 with " << encrypting(3) << ", p4 with "
        << encrypting(4);
    EXPECT_TRUE(hub[newcomer].HostErrors().empty())
        << hub[newcomer].HostErrors().front().get_error_msg();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Flags, MeetingRewrittenFlagsTest,
    ::testing::Values(
        Rewrite{"RatchetOffBeforeTheFirstSetLeader", true, otherScheme,
                Moment::kBeforeTheFirstSetLeader, false},
        Rewrite{"RatchetOff", true, otherScheme, Moment::kOnceKeyed, false},
        Rewrite{"RatchetOffBetweenNewcomers", true, otherScheme, Moment::kBetweenNewcomers, false},
        Rewrite{"RatchetOffByTwoSeats", true, otherScheme, Moment::kOnceKeyed, true},
        Rewrite{"RatchetOnBeforeTheFirstSetLeader", false, otherScheme,
                Moment::kBeforeTheFirstSetLeader, false},
        Rewrite{"RatchetOnInALegacyMeeting", false, otherScheme, Moment::kOnceKeyed, false},
        Rewrite{"RatchetOnByTwoSeats", false, otherScheme, Moment::kBetweenNewcomers, true},
        Rewrite{"GarbledBeforeTheFirstSetLeader", true, garbled,
                Moment::kBeforeTheFirstSetLeader, false},
        Rewrite{"Garbled", true, garbled, Moment::kOnceKeyed, false},
        Rewrite{"RatchetOffAgreeingWithTheNewcomers", true, otherScheme, Moment::kOnceKeyed, false,
                true},
        Rewrite{"RatchetOffAgreeingWithTheNewcomersBetweenThem", true, otherScheme,
                Moment::kBetweenNewcomers, false, true},
        Rewrite{"RatchetOnAgreeingWithTheNewcomers", false, otherScheme, Moment::kOnceKeyed,
                false, true},
        Rewrite{"RatchetOnAgreeingWithTheNewcomersBetweenThem", false, otherScheme,
                Moment::kBetweenNewcomers, false, true}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
