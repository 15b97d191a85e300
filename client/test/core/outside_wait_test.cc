// A thread's waits as its watcher hears them: a watcher that fails to hear
// one begin gives back what it counted and goes on hearing the thread's
// later waits.

#include "core/outside_wait.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace jexobase {
namespace {

class FailingOnceWatcher final : public OutsideWaitWatcher {
 public:
  void WaitBegins(const std::string& origin) override {
    ++open;
    origins.push_back(origin);
    if (origins.size() == 1) throw std::runtime_error("no room");
  }
  void WaitEnds() override { --open; }
  int open = 0;
  std::vector<std::string> origins;
};

TEST(OutsideWaitTest, AWaitWhoseBeginFailsIsEndedAndTheThreadStaysWatched) {
  FailingOnceWatcher watcher;
  const OutsideWaitWatch watch(&watcher);
  {
    const OutsideWaitOrigin at("https://first.test");
    EXPECT_THROW(OutsideWait(), std::runtime_error);
  }
  EXPECT_EQ(watcher.open, 0) << "the failed wait stays counted";
  ASSERT_TRUE(OutsideWait::Watched()) << "the thread's later waits go unheard";
  {
    const OutsideWaitOrigin at("https://second.test");
    const OutsideWait wait;
    EXPECT_EQ(watcher.open, 1);
  }
  EXPECT_EQ(watcher.open, 0);
  EXPECT_EQ(watcher.origins,
            (std::vector<std::string>{"https://first.test", "https://second.test"}));
}

}  // namespace
}  // namespace jexobase
