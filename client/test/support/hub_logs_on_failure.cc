/*
 * Writes the log entries of the hub's participants to standard output from a destructor, one
 * participant after another, provided GoogleTest has already recorded a failure for the running
 * test.
 */
#include "support/hub_logs_on_failure.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <iostream>
#include <string>

#include "core/labeling_logger.h"
#include "support/meeting_hub.h"

namespace jexobase::testing {

HubLogsOnFailure::~HubLogsOnFailure() {
  if (!::testing::Test::HasFailure()) return;
  for (std::size_t i = 0; i < hub_.size(); ++i) {
    std::string const who = hub_[i].me.profile.user_name;
    for (auto const& entry : hub_[i].user.logger.entries()) {
      std::cout << who << ' ' << LabelingLogger::get_severity_str(entry.level) << ' ' << entry.line
                << '\n';
    }
  }
  std::cout.flush();
}

}  // namespace jexobase::testing
