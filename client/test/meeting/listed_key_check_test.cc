// The test-build check that a leader encrypts only with the generation of
// the list it publishes: every meeting test relies on it, so it must report
// exactly a leader's release or list that leaves the two apart, and follow
// the media crypto's own rules for what a release changes.
#include "meeting/listed_key_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "support/check_failure.h"

namespace jexobase::lpl {
namespace {

struct Release {
  std::uint32_t generation;
  bool moving_back;
  std::optional<std::uint32_t> leading_list;
};

TEST(ListedKeyCheckTest, ReportsALeaderWhoseReleaseAndListPartWays) {
  struct Case {
    const char* name;
    std::vector<Release> released;
    // The list then published, if any.
    std::optional<std::uint32_t> published;
    std::size_t reports;
  };
  const Case cases[] = {
      {"a leader's own key, listed", {{256, false, 256}}, 256, 0},
      {"a leader's step, listed", {{256, false, 256}, {257, false, 257}}, 257, 0},
      {"a follower's keys, then its take-over list",
       {{256, false, std::nullopt}, {257, false, std::nullopt}},
       257,
       0},
      {"nothing released yet", {}, 0, 0},
      {"a step kept from an earlier lead, under the list taken over",
       {{256, false, 256}, {257, false, 257}},
       256,
       1},
      {"a follower's step released past the list it then takes over",
       {{257, false, std::nullopt}},
       256,
       1},
      {"a list past the key released", {{256, false, std::nullopt}}, 512, 1},
      {"a leader releasing past its list", {{512, false, 256}}, std::nullopt, 1},
      {"a leader moving back to its list", {{257, false, std::nullopt}, {256, true, 256}}, 256, 0},
      // The media crypto refuses to schedule below what it holds.
      {"a leader's older key scheduled again",
       {{257, false, std::nullopt}, {256, false, 256}},
       std::nullopt,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::KeptCheckFailures reports("a leader encrypts with a generation its list");
    ListedKeyCheck check;
    for (const Release& r : c.released) check.Released(r.generation, r.moving_back, r.leading_list);
    if (c.published) check.Publishing(*c.published);
    EXPECT_EQ(reports.failures().size(), c.reports);
  }
}

// A take-over going on from a list whose key was never released here
// encrypts on with what was, until its own full key moves everyone on.
TEST(ListedKeyCheckTest, LetsATakeOverListStandPastTheKeyReleasedUntilTheNextRelease) {
  struct Case {
    const char* name;
    std::uint32_t released;
    std::uint32_t taken_over;
    // Released by the new leader between the take-over and the list.
    std::optional<Release> then;
    std::uint32_t published;
    std::size_t reports;
  };
  const Case cases[] = {
      {"the list taken over, its key never released", 768, 1024, std::nullopt, 1024, 0},
      {"the list taken over, its key released", 1024, 1024, std::nullopt, 1024, 0},
      {"a list raised past the one taken over", 768, 768, std::nullopt, 1024, 1},
      {"a list raised past the one taken over, itself ahead", 768, 1024, std::nullopt, 1280, 1},
      {"the take-over's full key, listed", 768, 1024, Release{1280, false, 1280}, 1280, 0},
      {"a release ends the leeway", 768, 1024, Release{768, true, 1024}, 1024, 2},
      {"a take-over behind the key released", 1024, 768, std::nullopt, 768, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::KeptCheckFailures reports("a leader encrypts with a generation its list");
    ListedKeyCheck check;
    check.Released(c.released, false, std::nullopt);
    check.TakingOver(c.taken_over);
    if (c.then) check.Released(c.then->generation, c.then->moving_back, c.then->leading_list);
    check.Publishing(c.published);
    EXPECT_EQ(reports.failures().size(), c.reports);
  }
}

}  // namespace
}  // namespace jexobase::lpl
