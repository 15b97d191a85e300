#include "core/forwarding_logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/recording_logger.h"

namespace jexobase {
namespace {

using testing::RecordingLogger;

TEST(ForwardingLoggerTest, ForwardsOnlyWhileATargetIsInstalled) {
  ForwardingLogger log;
  EXPECT_FALSE(log.HasTarget());
  log.Log(nullptr, "dropped before", LogLevel_Info);

  auto first = std::make_shared<RecordingLogger>();
  log.Install(first);
  EXPECT_TRUE(log.HasTarget());
  log.Log(nullptr, "one", LogLevel_Error);

  auto second = std::make_shared<RecordingLogger>();
  log.Install(second);
  log.Log(nullptr, "two", LogLevel_Debug);

  log.Install(nullptr);
  EXPECT_FALSE(log.HasTarget());
  log.Log(nullptr, "dropped after", LogLevel_Info);

  ASSERT_EQ(first->entries().size(), 1u);
  EXPECT_EQ(first->entries()[0].line, "one");
  EXPECT_EQ(first->entries()[0].level, LogLevel_Error);
  ASSERT_EQ(second->entries().size(), 1u);
  EXPECT_EQ(second->entries()[0].line, "two");
}

TEST(ForwardingLoggerTest, ReleasingDropsTheOnlyReference) {
  ForwardingLogger log;
  auto target = std::make_shared<RecordingLogger>();
  std::weak_ptr<RecordingLogger> watch = target;
  log.Install(std::move(target));
  log.Install(nullptr);
  EXPECT_TRUE(watch.expired());
}

// Holds its line until the test lets it go.
class BlockingLogger : public ILogger {
 public:
  void Log(const std::shared_ptr<Context>&, const std::string&, const LogLevel&) override {
    entered_.set_value();
    release_.get_future().wait();
    ++lines_;
  }
  std::promise<void> entered_;
  std::promise<void> release_;
  std::atomic<int> lines_{0};
};

TEST(ForwardingLoggerTest, ALineInFlightKeepsAReleasedTargetAlive) {
  ForwardingLogger log;
  auto target = std::make_shared<BlockingLogger>();
  BlockingLogger* raw = target.get();
  std::weak_ptr<BlockingLogger> watch = target;
  auto entered = target->entered_.get_future();
  log.Install(std::move(target));

  std::thread writer([&] { log.Log(nullptr, "in flight", LogLevel_Info); });
  entered.wait();
  log.Install(nullptr);
  EXPECT_FALSE(watch.expired()) << "released while its line was being written";

  raw->release_.set_value();
  writer.join();
  EXPECT_TRUE(watch.expired()) << "kept after its last line";
}

// Counts its lines into a total that outlives it.
class CountingLogger : public ILogger {
 public:
  explicit CountingLogger(std::atomic<int>* total) : total_(total) {}
  void Log(const std::shared_ptr<Context>&, const std::string&, const LogLevel&) override {
    total_->fetch_add(1);
  }

 private:
  std::atomic<int>* total_;
};

TEST(ForwardingLoggerTest, LinesFromSeveralThreadsWhileTargetsComeAndGo) {
  constexpr int kWriters = 4;
  constexpr int kLinesEach = 2000;
  ForwardingLogger log;
  std::atomic<int> delivered{0};
  std::atomic<bool> start{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      while (!start.load()) std::this_thread::yield();
      for (int i = 0; i < kLinesEach; ++i) log.Log(nullptr, "line", LogLevel_Debug);
    });
  }

  std::vector<std::weak_ptr<ILogger>> targets;
  start = true;
  for (int round = 0; round < 200; ++round) {
    auto target = std::make_shared<CountingLogger>(&delivered);
    targets.push_back(target);
    log.Install(std::move(target));
    std::this_thread::yield();
    log.Install(nullptr);
  }
  for (auto& writer : writers) writer.join();

  EXPECT_LE(delivered.load(), kWriters * kLinesEach);
  for (const auto& watch : targets) EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace jexobase
