// A meeting's list records every member that ever left it, and the key
// pack of each is deleted once its departure is keyed. A take-over reads
// what it needs to key the members present and carries the departures the
// list records as they are: however old the meeting, it reads no key pack
// of a member gone, and takes no longer than in the meeting's first rounds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/meeting_hostile_seat_fixture.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;
using testing::kWakeUp;
using testing::MeetingHostileSeatFixture;

// A key pack's meeting value is named by the first ten bytes of its hash,
// in hexadecimal.
bool isKeyPackKey(std::string const& key) {
  return key.size() == 20 &&
         std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

class MeetingTakeOverReadsTest : public ::testing::Test, public MeetingHostileSeatFixture {
 public:
  struct TakeOver {
    // Distinct key packs read that the store no longer holds.
    std::size_t gone_packs_read = 0;
    std::chrono::nanoseconds took{0};
  };

  // The lead moves to `leader`, and every one of `members` shows all of
  // them keyed under its list.
  TakeOver handTheLeadTo(std::vector<std::size_t> const& members, std::size_t leader) {
    std::size_t const reads_before = hub[leader].app.ValueReadCalls().size();
    std::int64_t const since = hub.clock.MonotonicTime();
    for (std::size_t i : members) hub[i].Adapter().SetLeader(hub[leader].me);
    EXPECT_TRUE(within(kKeyedWithin,
                       [&] { return storedHeartbeatIsOf(leader) && keyed(members, members); }))
        << "p" << leader << "'s take-over";
    TakeOver taken;
    taken.took = std::chrono::nanoseconds(hub.clock.MonotonicTime() - since);
    std::vector<std::vector<std::string>> const calls = hub[leader].app.ValueReadCalls();
    std::set<std::string> gone;
    for (std::size_t call = reads_before; call < calls.size(); ++call) {
      for (std::string const& key : calls[call]) {
        if (isKeyPackKey(key) && !hub.host.Value(key)) gone.insert(key);
      }
    }
    taken.gone_packs_read = gone.size();
    return taken;
  }
};

// Each round a newcomer joins p0 to p2, is keyed, takes the lead, hands it
// back to p0 and leaves; its host keeps the posts of every member gone.
// Neither take-over reads more key packs of members gone, nor takes longer,
// after four times as many rounds, and each departure is keyed away.
TEST_F(MeetingTakeOverReadsTest, ReadsNoMoreAsTheMeetingAges) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kRounds = 3;
  std::vector<std::size_t> const staying{0, 1, 2};
  std::vector<TakeOver> first;
  std::vector<TakeOver> last;
  for (int round = 1; round <= 4 * kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::size_t const newcomer = hub.Seat(testing::MeetingHub::ParticipantAt(hub.size())).index;
    enter(newcomer, 0);
    std::vector<std::size_t> members = staying;
    members.push_back(newcomer);
    ASSERT_TRUE(within(kKeyedWithin, [&] { return keyed(members, members); }));
    std::vector<TakeOver> const taken{handTheLeadTo(members, newcomer), handTheLeadTo(members, 0)};
    std::vector<TakeOver>& kept = round <= kRounds ? first : last;
    if (round <= kRounds || round > 3 * kRounds)
      kept.insert(kept.end(), taken.begin(), taken.end());
    runFor(kWakeUp, {});
    std::uint32_t const held = leave(newcomer, staying);
    ASSERT_TRUE(within(kKeyedWithin,
                       [&] { return keyedAwayFrom(staying, held) && keyed(staying, staying); }))
        << "p" << newcomer << " held " << held;
    runFor(kWakeUp, {});
  }
  const auto most = [](std::vector<TakeOver> const& rounds, auto field) {
    auto top = rounds.front().*field;
    for (TakeOver const& t : rounds) top = std::max(top, t.*field);
    return top;
  };
  EXPECT_LE(most(last, &TakeOver::gone_packs_read), most(first, &TakeOver::gone_packs_read));
  // A take-over waits for a wake-up or two, whatever the meeting's age.
  EXPECT_LE(most(last, &TakeOver::took), most(first, &TakeOver::took) + 2 * kWakeUp)
      << "the slowest take-over of the first " << kRounds << " rounds took "
      << most(first, &TakeOver::took).count() << " ns, of the last "
      << most(last, &TakeOver::took).count() << " ns";
}

}  // namespace
}  // namespace jexobase
