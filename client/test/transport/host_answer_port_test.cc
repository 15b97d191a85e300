#include "transport/host_answer_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/logger.h"
#include "support/fake_web_service.h"
#include "support/wait_for_cancel.h"

namespace jexobase {
namespace {

// A logger whose every line fails, so that handling any answer throws.
class FailingLogger : public ILogger {
 public:
  void Log(const std::shared_ptr<Context>&, const std::string&, const LogLevel&) override {
    throw std::runtime_error("log line refused");
  }
};

TEST(HostAnswerPortTest, WithoutAFailureReportTheFailureReachesTheCaller) {
  FailingLogger logger;
  testing::FakeWebService web;
  HostAnswerPort port;
  port.Open(&logger, &web);
  EXPECT_THROW(port.Deliver("not an answer frame"), std::runtime_error);
  bool reported = false;
  EXPECT_TRUE(port.Deliver("not an answer frame", [&] { reported = true; }));
  EXPECT_TRUE(reported);
  web.Stop();
}

// The owner replaces what its failure report reads only after releasing the
// layer, as an Init after an Uninit does; a report of an answer being
// handled meanwhile must end before that.
TEST(HostAnswerPortTest, AFailureReportEndsBeforeTheLayerIsReleased) {
  constexpr int kCycles = 200;
  FailingLogger logger;
  testing::FakeWebService web;
  HostAnswerPort port;
  auto reported_to = std::make_unique<int>(0);
  port.Open(&logger, &web);
  std::atomic<bool> stop{false};
  std::atomic<int> reports{0};
  std::thread host_thread([&] {
    while (!stop) {
      port.Deliver("not an answer frame", [&] { reports += *reported_to >= 0 ? 1 : 0; });
    }
  });
  const bool reporting = testing_util::Eventually([&] { return reports > 0; });
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    port.Release();
    reported_to = std::make_unique<int>(cycle);
    port.Open(&logger, &web);
  }
  stop = true;
  host_thread.join();
  port.Release();
  web.Stop();
  EXPECT_TRUE(reporting);
}

}  // namespace
}  // namespace jexobase
