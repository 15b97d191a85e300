// A thread's waits as its watcher hears them: what each is for, and a
// watcher that fails to hear one begin gives back what it counted and goes
// on hearing the thread's later waits.

#include "core/outside_wait.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace jexobase {
namespace {

class FailingOnceWatcher final : public OutsideWaitWatcher {
 public:
  void WaitBegins(const std::string& origin, bool, std::uint64_t) override {
    ++open;
    origins.push_back(origin);
    if (origins.size() == 1) throw std::runtime_error("no room");
  }
  void WaitEnds() override { --open; }
  int open = 0;
  std::vector<std::string> origins;
};

class RecordingWatcher final : public OutsideWaitWatcher {
 public:
  void WaitBegins(const std::string& origin, bool for_the_host, std::uint64_t) override {
    heard.emplace_back(origin, for_the_host);
  }
  void WaitEnds() override {}
  std::vector<std::pair<std::string, bool>> heard;
};

// A wait for the host is one only while no server is named: the host's
// answer to a web request is that server's.
TEST(OutsideWaitTest, EachWaitIsHeardAsForWhatItAwaits) {
  struct Case {
    const char* server;
    OutsideWait::Unnamed unnamed;
    bool for_the_host;
  };
  for (const Case& c : {Case{"", OutsideWait::Unnamed::kAnotherThread, false},
                        Case{"", OutsideWait::Unnamed::kTheHost, true},
                        Case{"https://key.test", OutsideWait::Unnamed::kAnotherThread, false},
                        Case{"https://key.test", OutsideWait::Unnamed::kTheHost, false}}) {
    RecordingWatcher watcher;
    const OutsideWaitWatch watch(&watcher);
    const OutsideWaitOrigin at(c.server);
    { const OutsideWait wait(c.unnamed); }
    EXPECT_EQ(watcher.heard, (std::vector<std::pair<std::string, bool>>{{c.server, c.for_the_host}}))
        << c.server << " " << static_cast<int>(c.unnamed);
  }
}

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
