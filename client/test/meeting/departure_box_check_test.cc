// The test-build check on boxes for departed participants: it must report
// exactly the boxes of keys made after the host reported the departure, so
// that every meeting test can rely on it without false alarms.
#include "meeting/departure_box_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/check_failure.h"

namespace jexobase {
namespace {

class DepartureBoxCheckTest : public ::testing::Test {
 protected:
  const MeetingParticipant::MapKey p2_{MeetingUserID{9, 2}, 4};
  const MeetingParticipant::MapKey p3_{MeetingUserID{9, 3}, 5};
  testing::KeptCheckFailures reports_{"a departed participant was boxed a later key"};
  DepartureBoxCheck check_;
};

TEST_F(DepartureBoxCheckTest, ReportsOnlyKeysMadeAfterTheDepartureWasHeard) {
  struct Case {
    const char* name;
    std::uint32_t newest_at_report;
    std::uint32_t boxed;
    bool reported;
  };
  const Case cases[] = {
      {"an older key, sealed again", 512, 258, false},
      {"the newest key then", 512, 512, false},
      {"the next step", 512, 513, true},
      {"the next full key", 512, 768, true},
      {"gone before any key", 0, 256, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DepartureBoxCheck check;
    reports_.clear();
    check.Heard(p2_, c.newest_at_report);
    check.Sealing(p2_, c.boxed);
    check.Sealing(p3_, c.boxed);
    EXPECT_EQ(reports_.failures().size(), c.reported ? 1u : 0u);
  }
}

TEST_F(DepartureBoxCheckTest, TheFirstReportCountsUntilTheParticipantJoinsAgain) {
  check_.Heard(p2_, 512);
  check_.Heard(p2_, 768);
  check_.Sealing(p2_, 768);
  EXPECT_EQ(reports_.failures().size(), 1u) << "a later report lifted the floor";
  check_.Joined(p2_);
  check_.Sealing(p2_, 1024);
  EXPECT_EQ(reports_.failures().size(), 1u);
}

}  // namespace
}  // namespace jexobase
