// "ff" is a plain meeting value: any participant can rewrite it. A newcomer
// still runs the scheme the leader keys the meeting with, and is keyed with
// everybody else.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/protocol_constants.h"
#include "meeting/seated_meeting.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

// Far short of the periodic full key, which would key everybody anyway.
constexpr std::chrono::seconds kKeyedWithin{40};

struct Rewrite {
  const char* name;
  // What the seat stores under "ff", version byte included.
  std::vector<std::uint8_t> (*flags)();
};

std::vector<std::uint8_t> garbled() {
  return testing::MeetingHub::Versioned(1, {0x0a, 0x05, 0x72});
}

class MeetingRewrittenFlagsTest : public ::testing::TestWithParam<Rewrite>,
                                  public testing::SeatedMeeting {
 protected:
  MeetingRewrittenFlagsTest() : SeatedMeeting(5) {}

  // Whether participants 0 to `last` all encrypt with p0's key, one made
  // after `after`.
  bool oneKey(std::size_t last, std::uint32_t after) {
    std::uint32_t const g = encrypting(0);
    for (std::size_t i = 1; i <= last; ++i) {
      if (encrypting(i) != g) return false;
    }
    return g > after;
  }
};

// p0 leads p1 and p2 with the ratchet; the seat rewrites "ff", and p3 joins,
// then p4. Each newcomer runs the leader's scheme: keyed with the others,
// and still with them once the next one joins.
TEST_P(MeetingRewrittenFlagsTest, NewcomersRunTheLeadersSchemeAndAreKeyed) {
  for (std::size_t i = 0; i < 3; ++i) enter(i);
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return oneKey(2, 0); }));
  mallory.Store(kMeetingValueFeatureFlags, GetParam().flags());
  for (std::size_t newcomer : {3u, 4u}) {
    SCOPED_TRACE("p" + std::to_string(newcomer) + " joins");
    std::uint32_t const held = encrypting(0);
    enter(newcomer);
    EXPECT_TRUE(within(kKeyedWithin, [&] { return oneKey(newcomer, held); }))
        << "p0 encrypts with " << encrypting(0) << ", p3 with " << encrypting(3);
    EXPECT_TRUE(hub[newcomer].HostErrors().empty())
        << hub[newcomer].HostErrors().front().get_error_msg();
  }
}

INSTANTIATE_TEST_SUITE_P(Flags, MeetingRewrittenFlagsTest,
                         ::testing::Values(Rewrite{"Garbled", garbled}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
