// The ten-minute statistics log of the service's user: which texts, in which
// order, and that each run starts a new interval.

#include "service/performance_logging_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/user_id.h"
#include "core/internal_error.h"
#include "instrumenters/performance_instrumenter.h"
#include "support/logged_messages.h"
#include "support/test_user_context.h"

namespace jexobase::testing {
namespace {

using ::testing::ElementsAre;

// The same traffic on the user's instrumenter and on a reference one.
void Feed(PerformanceInstrumenter& instrumenter) {
  // Feed goes to both the reference and the user's instrumenter, so these fixed values must give
  // both the same statistics text.
  instrumenter.GetChainLoaderInstrumenter()->UserLoaderCalled(UserID("bob"), /*freshness_ms=*/172800000, 12);
  instrumenter.GetNetInstrumenter()->AddEvent("sigchain", 300, false, 7);
}

class PerformanceLoggingTaskTest : public ::testing::Test {
 protected:
  std::vector<std::string> RunLines() const {
    return LoggedLevelsAndMessages(tc_.logger, "PerformanceLoggingTask", "Run");
  }

  TestUserContext tc_{"alice"};
  // Declared after tc_ because it takes the address of tc_.gctx; members are destroyed in reverse
  // order, so the context outlives the task.
  PerformanceLoggingTask task_{&tc_.gctx};
};

TEST_F(PerformanceLoggingTaskTest, RunsEveryTenMinutesWithUpToFifteenSecondsOfJitter) {
  const background_task::BackgroundTaskSettings settings = task_.Settings();
  EXPECT_EQ(settings.name, "PerformanceLoggingTask");
  EXPECT_EQ(settings.interval, 600);
  EXPECT_EQ(settings.jitter, 15);
}

TEST_F(PerformanceLoggingTaskTest, LogsLoadingThenNetworkOfEachIntervalAlone) {
  PerformanceInstrumenter reference;
  Feed(reference);
  Feed(*tc_.gctx.GetPerfInstrumenter());
  // The reference supplies the expected texts, so no wording is fixed here. Order matters: the
  // first LogInterval call on each instrumenter covers the fed traffic, the second an interval
  // without any.
  const std::string loading = reference.GetChainLoaderInstrumenter()->LogInterval();
  const std::string network = reference.GetNetInstrumenter()->LogInterval();
  const std::string idle_loading = reference.GetChainLoaderInstrumenter()->LogInterval();
  const std::string idle_network = reference.GetNetInstrumenter()->LogInterval();
  // If busy and idle texts were equal, the comparison below could not show that a run starts a new
  // interval.
  ASSERT_NE(loading, idle_loading);
  ASSERT_NE(network, idle_network);

  task_.Run(tc_.ctx);
  task_.Run(tc_.ctx);
  task_.Run(tc_.ctx);
  // Three runs give six lines, loading before network in each pair; only the first pair carries
  // the traffic.
  EXPECT_THAT(RunLines(),
              ElementsAre("D " + loading, "D " + network, "D " + idle_loading, "D " + idle_network,
                          "D " + idle_loading, "D " + idle_network));
}

TEST_F(PerformanceLoggingTaskTest, WithoutInstrumenterTheRunFails) {
  tc_.gctx.setPerfInstrumenter(nullptr);
  EXPECT_THROW(task_.Run(tc_.ctx), InternalError);
  // The failing run must throw before it logs either text.
  EXPECT_TRUE(RunLines().empty());
}

}  // namespace
}  // namespace jexobase::testing
