// A follower told of a lead change while the list it holds is already the
// newest: p0 leads p1 and p2, and only p2 hears the lead move to p1 and
// back, once or twice, with p0's stored heartbeat unchanged. p2 keeps the
// list and the tail it holds: no refusal, and p0's next list costs it only
// the links that list adds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/protocol_constants.h"
#include "meeting/meeting_adapter.h"
#include "support/chain_link_keys.h"
#include "support/logged_messages.h"
#include "support/meeting_hub.h"
#include "support/shown_participant_info.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::size_t kFollower = 2;

struct LeadChange {
  char const* name;
  std::vector<std::size_t> leaders;  // named to the follower in turn
};

class MeetingFollowerBootstrapTest : public ::testing::TestWithParam<LeadChange> {
 protected:
  MeetingFollowerBootstrapTest() : hub(4) {
    for (std::size_t i = 0; i < 3; ++i) enter(i);
  }

  void enter(std::size_t i) {
    hub[i].Adapter().Join(hub[i].me);
    hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, true);
    hub[i].Adapter().SetLeader(hub[0].me);
  }

  // Every one of the first n hosts lists the first n, under p0.
  bool allListed(std::size_t n) {
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < n; ++i) expected.push_back(hub[i].me.printf());
    std::sort(expected.begin(), expected.end());
    for (std::size_t i = 0; i < n; ++i) {
      if (testing::KeyedShownTo(hub[i].app) != expected ||
          testing::LeaderShownTo(hub[i].app) != hub[0].me) {
        return false;
      }
    }
    return true;
  }

  std::vector<std::string> logged(std::string const& function) {
    return testing::LoggedMessages(hub[kFollower].user.logger, "LPL", function);
  }

  std::size_t bootstraps() {
    auto const lines = logged("bootstrapFollower");
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [](std::string const& line) { return line.starts_with("- "); }));
  }

  testing::MeetingHub hub;
};

TEST_P(MeetingFollowerBootstrapTest, KeepsTheListItHoldsAndWalksOnlyTheNextLinks) {
  ASSERT_TRUE(hub.PumpWithClockUntil([&] { return allListed(3); }));
  ASSERT_TRUE(hub.Settle());
  // The join's own bootstrap may find no heartbeat stored yet.
  std::size_t const joined = logged("setLeaderInfoLocked").size();
  for (std::size_t leader : GetParam().leaders) {
    std::size_t const before = bootstraps();
    hub[kFollower].Adapter().SetLeader(hub[leader].me);
    ASSERT_TRUE(hub.PumpUntil([&] { return bootstraps() > before; }));
    ASSERT_TRUE(hub.Settle());
  }
  std::vector<std::string> const changes = logged("setLeaderInfoLocked");
  EXPECT_THAT(std::vector<std::string>(changes.begin() + static_cast<std::ptrdiff_t>(joined),
                                       changes.end()),
              Not(Contains(HasSubstr("unable to bootstrap"))));

  std::vector<std::string> const read_before =
      testing::ChainLinkKeys(hub[kFollower].app.ReadKeys());
  std::set<std::string> const walked(read_before.begin(), read_before.end());
  ASSERT_THAT(walked, Not(IsEmpty()));
  enter(3);
  ASSERT_TRUE(hub.PumpWithClockUntil([&] { return allListed(4); }));

  // A walk from the chain's start reads again the links walked before.
  std::vector<std::string> const read_after = testing::ChainLinkKeys(hub[kFollower].app.ReadKeys());
  std::vector<std::string> walked_again;
  std::copy_if(read_after.begin() + static_cast<std::ptrdiff_t>(read_before.size()),
               read_after.end(), std::back_inserter(walked_again),
               [&](std::string const& key) { return walked.contains(key); });
  EXPECT_THAT(walked_again, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Leads, MeetingFollowerBootstrapTest,
                         ::testing::Values(LeadChange{"AwayAndBack", {1, 0}},
                                           LeadChange{"AwayAndBackTwice", {1, 0, 1, 0}}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
