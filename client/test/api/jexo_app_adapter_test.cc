#include "facade/jexo_app_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "facade/jexo_app_event.h"
#include "support/fake_meeting_app.h"
#include "support/heartbeat_pump.h"
#include "support/internal_error_matchers.h"
#include "support/manual_clock.h"
#include "support/recording_memory_store.h"
#include "support/wait_for_cancel.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ManualClock;
using testing::RecordingMemoryStore;
using testing_util::ThrowsInternalError;
using Bytes = std::vector<uint8_t>;

class JexoAppAdapterTest : public ::testing::Test {
 protected:
  // Reads on a worker while the test plays the host's main thread.
  std::future<bool> ReadOnWorker(const std::string& key, Bytes* out) {
    return std::async(std::launch::async, [this, key, out] {
      return adapter_.MemoryStoreGet(worker_, key, out, std::nullopt, clock_);
    });
  }

  ManualClock clock_;
  RecordingMemoryStore store_;
  JexoAppAdapter adapter_{nullptr, &store_, nullptr};
  std::shared_ptr<Context> main_ = Context::NewMainThreadContext(Context::JB_MEETING);
  std::shared_ptr<Context> worker_ = Context::NewWorkerThreadContext(Context::JB_MEETING);
  testing::HeartbeatPump pump_{[this] { adapter_.Pump(main_); }};
};

TEST_F(JexoAppAdapterTest, WorkerWritesWaitForPumpAndArriveInOrder) {
  adapter_.MemoryStoreSet(worker_, "a", Bytes{1});
  adapter_.MemoryStoreDelete(worker_, "b");
  adapter_.MemoryStoreSet(worker_, "c", Bytes{3});
  EXPECT_TRUE(store_.log().All().empty());

  pump_.Pump();
  EXPECT_THAT(store_.log().Ops(), ElementsAre("SetMemoryKV", "DeleteMemoryKV", "SetMemoryKV"));
  EXPECT_EQ(store_.Value("c"), Bytes{3});
  pump_.Pump();
  EXPECT_EQ(store_.log().All().size(), 3u);
}

TEST_F(JexoAppAdapterTest, MainThreadCallsReachTheHostAtOnceAheadOfQueuedOnes) {
  adapter_.MemoryStoreSet(worker_, "k", Bytes{1});
  adapter_.MemoryStoreSet(main_, "k", Bytes{2});
  Bytes out;
  EXPECT_TRUE(adapter_.MemoryStoreGet(main_, "k", &out, std::nullopt, clock_));
  EXPECT_EQ(out, Bytes{2});
  adapter_.MemoryStoreDelete(main_, "k");
  EXPECT_FALSE(adapter_.MemoryStoreGet(main_, "k", &out, std::nullopt, clock_));

  pump_.Pump();  // the older worker write lands last
  EXPECT_EQ(store_.Value("k"), Bytes{1});
}

TEST_F(JexoAppAdapterTest, PumpOffTheMainThreadKeepsTheQueue) {
  adapter_.MemoryStoreSet(worker_, "k", Bytes{1});
  EXPECT_THAT(
      [&] { adapter_.Pump(worker_); },
      ThrowsInternalError<InternalError>(1, 64, HasSubstr("must be called from the main thread")));
  EXPECT_TRUE(store_.log().All().empty());
  pump_.Pump();
  EXPECT_EQ(store_.Value("k"), Bytes{1});
}

TEST_F(JexoAppAdapterTest, WorkerReadIsAnsweredOnTheNextHeartbeat) {
  store_.SetMemoryKV("k", Bytes{7, 8});
  Bytes out;
  auto found = ReadOnWorker("k", &out);
  ASSERT_TRUE(pump_.PumpUntil(
      [&] { return found.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(found.get());
  EXPECT_EQ(out, (Bytes{7, 8}));

  Bytes missing{9};
  auto absent = ReadOnWorker("none", &missing);
  ASSERT_TRUE(pump_.PumpUntil(
      [&] { return absent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_FALSE(absent.get());
}

TEST_F(JexoAppAdapterTest, ReadFromAnyThreadContextIsRefused) {
  Bytes out;
  auto any = Context::NewAnyThreadContext(Context::JB_MEETING);
  EXPECT_THAT([&] { adapter_.MemoryStoreGet(any, "k", &out, std::nullopt, clock_); },
              ThrowsInternalError<InternalError>(1, 65, HasSubstr("MemoryStoreGet(")));
  EXPECT_TRUE(store_.log().All().empty());
}

// Without a Heartbeat the worker gives up after 20 s; the answer that comes
// later stays in the event and never reaches the caller's buffer.
TEST_F(JexoAppAdapterTest, UnansweredReadTimesOutAndLateAnswerIsDropped) {
  store_.SetMemoryKV("k", Bytes{5});
  Bytes out{1, 2};
  auto found = ReadOnWorker("k", &out);
  while (clock_.waiters() == 0) std::this_thread::yield();
  clock_.Advance(std::chrono::seconds(19));
  EXPECT_EQ(found.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_THAT([&] { found.get(); },
              ThrowsInternalError<InternalError>(1, 111, "MemoryStoreGet timed out"));

  pump_.Pump();
  EXPECT_EQ(store_.log().Count("GetMemoryKV"), 1u);
  EXPECT_EQ(out, (Bytes{1, 2}));
}

// A worker whose Context is cancelled (its pool stopping in Uninit) stops
// waiting at once, whether the cancellation came before the read or while
// it waited; the host is not asked before its next Heartbeat.
TEST_F(JexoAppAdapterTest, ACancelledWorkerStopsWaitingForItsRead) {
  for (const bool while_waiting : {false, true}) {
    SCOPED_TRACE(while_waiting ? "cancelled while waiting" : "cancelled before the read");
    worker_ = Context::NewWorkerThreadContext(Context::JB_MEETING);
    if (!while_waiting) worker_->Cancel();
    Bytes out;
    auto found = ReadOnWorker("k", &out);
    if (while_waiting) {
      while (clock_.waiters() == 0) std::this_thread::yield();
      worker_->Cancel();
    }
    const bool ended = found.wait_for(testing_util::kHangLimit) == std::future_status::ready;
    if (!ended) clock_.Advance(std::chrono::minutes(1));
    EXPECT_TRUE(ended) << "the read ignored the cancellation";
    EXPECT_THAT([&] { found.get(); },
                ThrowsInternalError<ContextCanceledException>(3, 16, "context canceled"));
  }
  EXPECT_EQ(store_.log().Count("GetMemoryKV"), 0u);
}

// A host read that throws leaves Pump, and the waiting worker fails with the
// host's error at once, without waiting for its time-out.
TEST_F(JexoAppAdapterTest, HostReadThatThrowsLeavesPumpAndFailsTheWorkerAtOnce) {
  store_.set_reads_throw(true);
  Bytes out{4};
  auto found = ReadOnWorker("k", &out);
  while (clock_.waiters() == 0) std::this_thread::yield();
  // The read is queued just before the worker starts waiting.
  EXPECT_THROW(pump_.Pump(), std::runtime_error);
  ASSERT_EQ(found.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THAT([&] { found.get(); },
              ::testing::ThrowsMessage<std::runtime_error>("memory store unavailable"));
  EXPECT_EQ(out, Bytes{4});
  EXPECT_EQ(store_.log().Count("GetMemoryKV"), 1u);
}

TEST_F(JexoAppAdapterTest, MissingMemoryStoreIsAClearError) {
  JexoAppAdapter no_store(nullptr, nullptr);
  Bytes out;
  EXPECT_THAT([&] { no_store.MemoryStoreGet(main_, "k", &out, std::nullopt, clock_); },
              ThrowsInternalError<InternalError>(1, 0, "MemoryStoreGet: no memory store"));
  no_store.MemoryStoreSet(worker_, "k", Bytes{1});
  EXPECT_THAT([&] { no_store.Pump(main_); },
              ThrowsInternalError<InternalError>(1, 0, "MemoryStoreSetEvent: no memory store"));
}

// An event that makes two host calls: under the one pass Pump takes for an
// event, the second could begin after the host was cut off.
class TwoHostCallsEvent : public JexoAppEvent {
 public:
  explicit TwoHostCallsEvent(IJexoMeetingApp& app) : app_(app) {}
  void Pump() override {
    app_.DeleteMeetingValue("a");
    app_.DeleteMeetingValue("b");
  }

 private:
  IJexoMeetingApp& app_;
};

TEST_F(JexoAppAdapterTest, AnEventsSecondHostCallUnderItsPassFailsTheTest) {
  testing::FakeMeetingApp app;
  adapter_.addEvent(std::make_shared<TwoHostCallsEvent>(app));
  EXPECT_NONFATAL_FAILURE(pump_.Pump(),
                          "DeleteMeetingValue reached the host under another host call's pass");
  EXPECT_EQ(app.log().Count("DeleteMeetingValue"), 2u);
}

}  // namespace
}  // namespace jexobase
