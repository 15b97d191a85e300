#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/jexo_app_meeting_shutdown_exception.h"
#include "facade/jexo_app_adapter.h"
#include "facade/meeting_value_events.h"
#include "runtime/manager.h"
#include "support/before_host_call.h"
#include "support/fake_meeting_app.h"
#include "support/heartbeat_pump.h"
#include "support/held_meeting_object.h"
#include "support/internal_error_matchers.h"
#include "support/long_run_rounds.h"
#include "support/manual_clock.h"
#include "support/recording_jexo_app.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using testing::FakeMeetingApp;
using ::testing::HasSubstr;
using testing::ManualClock;
using testing::RecordingJexoApp;
using testing_util::ThrowsInternalError;
using Bytes = std::vector<uint8_t>;
using Values = std::vector<Bytes>;

constexpr uint8_t kVersion = 1;

// A host whose GetMeetingValues answers as the test says.
class ScriptedValuesApp : public FakeMeetingApp {
 public:
  std::vector<std::vector<std::uint8_t>> GetMeetingValues(
      std::vector<std::string> const& keys) override {
    return answer(keys);
  }
  std::function<Values(std::vector<std::string> const&)> answer;
};

template <typename T>
bool Ready(std::future<T> const& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::string ShutdownMessage(const std::string& op) {
  return op + " aborted because the meeting has been shutdown";
}

class JexoAppAdapterMeetingTest : public ::testing::Test {
 protected:
  // Runs `work` as a library worker while the test plays the host's main
  // thread.
  template <typename Work>
  auto OnWorker(Work work) {
    return std::async(std::launch::async, std::move(work));
  }
  std::future<Values> ReadOnWorker(std::vector<std::string> keys, MeetingParticipant who) {
    return OnWorker([this, keys, who] {
      return adapter_.GetMeetingValues(worker_, &app_, desc_, who, keys, clock_);
    });
  }
  void WaitForWaiters(int n) {
    while (clock_.waiters() < n) std::this_thread::yield();
  }
  // Answers queued reads and moves the clock by poll intervals until `f`
  // is ready.
  template <typename T>
  void DriveUntilReady(std::future<T> const& f) {
    while (!Ready(f)) {
      pump_.Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (clock_.waiters() > 0) clock_.Advance(JexoAppAdapter::kPollInterval);
    }
  }
  // A shutdown wakes its readers at once, without the clock moving. A reader
  // it missed is let time out, so that the test fails instead of hanging.
  template <typename T>
  bool Woken(std::future<T> const& f) {
    if (f.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
    clock_.Advance(JexoAppAdapter::kEventTimeoutJA);
    return false;
  }
  std::vector<std::string> HostLogLines() const {
    std::vector<std::string> lines;
    for (const auto& line : host_.Logs()) lines.push_back(line.line);
    return lines;
  }

  ManualClock clock_;
  RecordingJexoApp host_;
  Manager manager_{&host_, nullptr};
  JexoAppAdapter adapter_{nullptr, nullptr, &manager_};
  FakeMeetingApp app_;
  testing::HeldMeetingObject held_app_{manager_, app_};
  MeetingDesc desc_{"meeting-1", "uuid-1", MeetingType::MASTER};
  MeetingParticipant me_{MeetingUserID{1, 2}, 7, "hw-me", ParticipantProfile{"me", 0}};
  MeetingParticipant other_{MeetingUserID{3, 4}, 8, "hw-other", ParticipantProfile{"other", 0}};
  std::shared_ptr<Context> main_ = Context::NewMainThreadContext(Context::JB_MEETING);
  std::shared_ptr<Context> worker_ = Context::NewWorkerThreadContext(Context::JB_MEETING);
  std::shared_ptr<Context> any_ = Context::NewAnyThreadContext(Context::JB_MEETING);
  testing::HeartbeatPump pump_{[this] { adapter_.Pump(main_); }};
};

TEST_F(JexoAppAdapterMeetingTest, MainThreadReadAsksTheHostAtOnceAndStripsTheVersion) {
  app_.SetMeetingValue("a", Bytes{kVersion, 0xAA});
  app_.SetMeetingValue("empty", Bytes{});
  EXPECT_THAT(adapter_.GetMeetingValues(main_, &app_, desc_, me_, {"a", "absent", "empty"}, clock_),
              ElementsAre(Bytes{0xAA}, Bytes{}, Bytes{}));
  EXPECT_EQ(adapter_.GetMeetingValue(main_, &app_, desc_, me_, "absent", clock_), Bytes{});
  EXPECT_EQ(adapter_.GetMeetingValue(main_, &app_, desc_, me_, "a", clock_), Bytes{0xAA});
}

// A value of an unknown version, which anybody in the meeting may write,
// is refused: it reads as none, and the keys read with it still read.
TEST_F(JexoAppAdapterMeetingTest, StoredValuesLoseTheirVersionByteOrReadAsNone) {
  const struct {
    Bytes stored;
    Bytes read;
  } kCases[] = {
      {{kVersion, 0xAA}, {0xAA}}, {{kVersion}, {}}, {{}, {}}, {{2, 0xAA}, {}}, {{0xFF}, {}},
  };
  app_.SetMeetingValue("a", Bytes{kVersion, 0xBB});
  for (const auto& c : kCases) {
    app_.SetMeetingValue("k", c.stored);
    EXPECT_EQ(adapter_.GetMeetingValue(main_, &app_, desc_, me_, "k", clock_), c.read);
    EXPECT_THAT(adapter_.GetMeetingValues(main_, &app_, desc_, me_, {"k", "a"}, clock_),
                ElementsAre(c.read, Bytes{0xBB}));
  }
}

TEST_F(JexoAppAdapterMeetingTest, WorkerReadIsQueuedAndAnsweredOnTheNextHeartbeat) {
  app_.SetMeetingValue("a", Bytes{kVersion, 5});
  auto values = ReadOnWorker({"a", "b"}, me_);
  WaitForWaiters(1);
  EXPECT_EQ(app_.log().Count("GetMeetingValue"), 0u);
  ASSERT_TRUE(pump_.PumpUntil([&] { return Ready(values); }));
  EXPECT_THAT(values.get(), ElementsAre(Bytes{5}, Bytes{}));
}

TEST_F(JexoAppAdapterMeetingTest, ReadsFromAnyThreadContextAreRefused) {
  EXPECT_THAT([&] { adapter_.GetMeetingValues(any_, &app_, desc_, me_, {"a"}, clock_); },
              ThrowsInternalError<InternalError>(1, 65, HasSubstr("GetMeetingValues(")));
  EXPECT_THAT(
      [&] {
        adapter_.PollForMeetingValues(any_, &app_, desc_, me_, {"a"}, std::chrono::seconds(1),
                                      clock_);
      },
      ThrowsInternalError<InternalError>(1, 65, HasSubstr("PollForMeetingValues(")));
  pump_.Pump();
  EXPECT_TRUE(app_.log().All().empty());
}

// Without a Heartbeat the worker gives up after 20 s; the host still gets
// the read later, and its answer goes nowhere.
TEST_F(JexoAppAdapterMeetingTest, UnansweredReadTimesOutAndTheLateAnswerIsDropped) {
  auto values = ReadOnWorker({"a"}, me_);
  WaitForWaiters(1);
  clock_.Advance(std::chrono::seconds(19));
  EXPECT_EQ(values.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_THAT([&] { values.get(); },
              ThrowsInternalError<InternalError>(1, 111, "GetMeetingValues timed out"));
  pump_.Pump();
  EXPECT_EQ(app_.log().Count("GetMeetingValue"), 1u);
}

TEST_F(JexoAppAdapterMeetingTest, HostAnswersWithTheWrongNumberOfValues) {
  ScriptedValuesApp app;
  const testing::HeldMeetingObject held(manager_, app);
  app.answer = [](auto const&) { return Values{{kVersion, 1}, {kVersion, 2}}; };
  const auto mismatch =
      ThrowsInternalError<InternalError>(1, 0, "GetMeetingValues size mismatch: 2 != 3");
  EXPECT_THAT(
      [&] {
        adapter_.GetMeetingValues(main_, &app, desc_, me_, {"a", "b", "c"}, clock_);
      },
      mismatch);
  auto values = OnWorker([&] {
    return adapter_.GetMeetingValues(worker_, &app, desc_, me_, {"a", "b", "c"}, clock_);
  });
  ASSERT_TRUE(pump_.PumpUntil([&] { return Ready(values); }));
  EXPECT_THAT([&] { values.get(); }, mismatch);

  app.answer = [](auto const&) { return Values{}; };
  EXPECT_THAT([&] { adapter_.GetMeetingValue(main_, &app, desc_, me_, "a", clock_); },
              ThrowsInternalError<InternalError>(1, 0, "GetMeetingValues size mismatch: 0 != 1"));
}

TEST_F(JexoAppAdapterMeetingTest, HostFailureWhilePumpedReachesTheWaitingWorker) {
  ScriptedValuesApp app;
  app.answer = [](auto const&) -> Values { throw std::runtime_error("host broke"); };
  auto values =
      OnWorker([&] { return adapter_.GetMeetingValues(worker_, &app, desc_, me_, {"a"}, clock_); });
  ASSERT_TRUE(pump_.PumpUntil([&] { return Ready(values); }));
  EXPECT_THROW(values.get(), std::runtime_error);
}

// A shutdown stops every event of its own instance and only those: the write
// queued before it never reaches the host (which may free the meeting's app
// once its meeting is left), the read's waiter wakes, the other instance's
// read is answered, and the host hears what happened.
TEST_F(JexoAppAdapterMeetingTest, ShutdownStopsEveryEventOfItsInstanceOnly) {
  adapter_.SetMeetingValue(worker_, &app_, desc_, me_, "w", Bytes{9}, Bytes{});
  auto mine = ReadOnWorker({"a"}, me_);
  WaitForWaiters(1);
  auto theirs = ReadOnWorker({"a"}, other_);
  WaitForWaiters(2);

  adapter_.ShutdownMeeting(main_, desc_, me_);
  ASSERT_TRUE(Woken(mine));
  EXPECT_THAT([&] { mine.get(); }, ThrowsInternalError<JexoAppMeetingShutdownException>(
                                       1, 10, ShutdownMessage("GetMeetingValues")));
  EXPECT_EQ(theirs.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_THAT(HostLogLines(),
              ElementsAre("JexoAppAdapter::ShutdownMeeting: shutting down meeting: mid:uuid-1 typ: "
                          "master events: 3",
                          "JexoAppAdapter::ShutdownMeeting: stopped task SetMeetingValueEvent: "
                          "mid:uuid- typ: master: w",
                          "JexoAppAdapter::ShutdownMeeting: stopped task GetMeetingValuesEvent: "
                          "mid:uuid- typ: master: 1 key(s)",
                          "JexoAppAdapter::ShutdownMeeting: preserving task GetMeetingValuesEvent: "
                          "mid:uuid- typ: master: 1 key(s)"));
  EXPECT_EQ(host_.Logs().at(0).level, LogLevel_Debug);

  ASSERT_TRUE(pump_.PumpUntil([&] { return Ready(theirs); }));
  EXPECT_THAT(theirs.get(), ElementsAre(Bytes{}));
  EXPECT_EQ(app_.log().Count("SetMeetingValue"), 0u);
  EXPECT_EQ(app_.log().Count("GetMeetingValue"), 1u);
}

// Once its meeting is left the host may free the meeting's app, so nothing
// of that instance reaches it, however its event stood: queued before the
// shutdown, handed over by a worker that passed the shut-down test just
// before it, or still waiting in the batch being delivered when a callback
// of that batch left the meeting. The other instance's events go on.
TEST_F(JexoAppAdapterMeetingTest, NothingOfALeftInstanceReachesTheHostWhereverItsEventStood) {
  enum class Stood { kQueuedBefore, kHandedOverAfter, kInTheBatch };
  const std::pair<const char*, Stood> kCases[] = {
      {"queued before", Stood::kQueuedBefore},
      {"handed over after", Stood::kHandedOverAfter},
      {"in the batch", Stood::kInTheBatch},
  };
  for (const auto& [name, stood] : kCases) {
    SCOPED_TRACE(name);
    JexoAppAdapter adapter(nullptr, nullptr, &manager_);
    FakeMeetingApp app;
    const testing::HeldMeetingObject held(manager_, app);
    const auto write = [&](MeetingParticipant const& who, std::string const& key) {
      adapter.addEvent(std::make_shared<SetMeetingValueEvent>(
          &app, ShutdownMeetingMapKey(desc_, who), key, Bytes{kVersion, 1}, Bytes{}));
    };
    const auto leave = [&] { adapter.ShutdownMeeting(main_, desc_, me_); };
    if (stood == Stood::kInTheBatch) {
      write(other_, "first");
      app.log().ReenterAt("SetMeetingValue", leave);
    }
    if (stood == Stood::kQueuedBefore) {
      write(me_, "mine");
      adapter.DeleteMeetingValue(worker_, &app, desc_, me_, "mine");
      adapter.OnMeetingLockChanged(worker_, &app, desc_, me_, true);
      adapter.OnMeetingAborted(worker_, &app, desc_, me_, "reason");
      leave();
    }
    if (stood == Stood::kHandedOverAfter) leave();
    if (stood != Stood::kQueuedBefore) write(me_, "mine");
    write(other_, "theirs");
    adapter.Pump(main_);
    adapter.Pump(main_);

    std::vector<std::string> written;
    for (const auto& call : app.log().Calls("SetMeetingValue")) written.push_back(call.ids.at(0));
    EXPECT_EQ(std::count(written.begin(), written.end(), "theirs"), 1);
    EXPECT_THAT(written, ::testing::Not(::testing::Contains(HasSubstr("mine"))));
    for (const char* notice : {"DeleteMeetingValue", "OnMeetingLockChanged", "OnMeetingAborted"}) {
      EXPECT_EQ(app.log().Count(notice), 0u) << notice;
    }
  }
}

// The host's last release of a meeting stops every event addressed to its
// app, whichever instance it names (none joined yet, or one already left),
// queued or still in the batch being delivered; a read waiting on it wakes
// as at a shutdown. Another meeting's app is still served.
TEST_F(JexoAppAdapterMeetingTest, TheReleaseOfAMeetingStopsEveryEventAddressedToItsApp) {
  for (const bool in_the_batch : {false, true}) {
    SCOPED_TRACE(in_the_batch ? "in the batch" : "queued");
    JexoAppAdapter adapter(nullptr, nullptr, &manager_);
    FakeMeetingApp released;
    FakeMeetingApp kept;
    const testing::HeldMeetingObject held_released(manager_, released);
    const testing::HeldMeetingObject held_kept(manager_, kept);
    const auto write = [&](FakeMeetingApp& app, MeetingParticipant const& who,
                           std::string const& key) {
      adapter.addEvent(std::make_shared<SetMeetingValueEvent>(
          &app, ShutdownMeetingMapKey(desc_, who), key, Bytes{kVersion, 1}, Bytes{}));
    };
    const auto release = [&] { adapter.ReleaseMeetingApp(main_, &released); };
    if (in_the_batch) {
      write(kept, me_, "first");
      kept.log().ReenterAt("SetMeetingValue", release);
    }
    write(released, me_, "mine");
    write(released, MeetingParticipant(), "unjoined");
    adapter.OnMeetingAborted(worker_, &released, desc_, other_, "reason");
    auto read = std::async(std::launch::async, [&] {
      return adapter.GetMeetingValues(worker_, &released, desc_, me_, {"a"}, clock_);
    });
    WaitForWaiters(1);
    write(kept, me_, "theirs");
    if (!in_the_batch) release();
    adapter.Pump(main_);
    adapter.Pump(main_);

    ASSERT_TRUE(Woken(read));
    EXPECT_THAT([&] { read.get(); }, ThrowsInternalError<JexoAppMeetingShutdownException>(
                                         1, 10, ShutdownMessage("GetMeetingValues")));
    EXPECT_TRUE(released.log().Calls("SetMeetingValue").empty());
    for (const char* call : {"OnMeetingAborted", "GetMeetingValue"}) {
      EXPECT_EQ(released.log().Count(call), 0u) << call;
    }
    EXPECT_EQ(kept.log().Count("SetMeetingValue"), in_the_batch ? 2u : 1u);
  }
}

// A host that makes and lets go of meetings for days under one Init: what
// each release stops (writes, an abort, a read a worker waited on) is given
// back once no worker holds it, round after round.
TEST_F(JexoAppAdapterMeetingTest, RoundsOfReleasedAppsKeepNoStoppedEventNoWorkerHolds) {
  const auto round = [&](std::size_t) {
    FakeMeetingApp released;
    const testing::HeldMeetingObject held(manager_, released);
    adapter_.addEvent(std::make_shared<SetMeetingValueEvent>(
        &released, ShutdownMeetingMapKey(desc_, MeetingParticipant()), "unjoined",
        Bytes{kVersion, 1}, Bytes{}));
    adapter_.OnMeetingAborted(worker_, &released, desc_, other_, "reason");
    auto read = std::async(std::launch::async, [&] {
      return adapter_.GetMeetingValues(worker_, &released, desc_, me_, {"a"}, clock_);
    });
    WaitForWaiters(1);
    adapter_.ReleaseMeetingApp(main_, &released);
    ASSERT_TRUE(Woken(read));
    EXPECT_THROW(read.get(), JexoAppMeetingShutdownException);
    adapter_.Pump(main_);
    EXPECT_TRUE(released.log().All().empty());
  };
  // At most the read of the last round, which its worker may still have
  // held at the release; the next release lets go of it.
  testing::RunNThen4NRounds(3, round, [&](std::size_t) {
    EXPECT_LE(adapter_.RetainedEventCount(), 1u) << "stopped events kept past their reads";
  });
}

// A meeting's host call past its instance's test, as the leave ends (or
// the host lets go of the meeting) on another thread: the call is not made
// once that thread returned, wherever it was to be made (an event a Pump
// took from its batch, a notice handed over on the main thread, a read
// asked there).
TEST_F(JexoAppAdapterMeetingTest, AHostCallPastItsTestIsNotMadeOnceTheLeaveEndedElsewhere) {
  enum class Made { kFromTheBatch, kAtOnce, kReadAtOnce };
  const std::pair<const char*, Made> kCalls[] = {
      {"from the batch", Made::kFromTheBatch},
      {"at once", Made::kAtOnce},
      {"read at once", Made::kReadAtOnce},
  };
  for (const bool released : {false, true}) {
    for (const auto& [name, made] : kCalls) {
      SCOPED_TRACE(std::string(released ? "released, " : "left, ") + name);
      JexoAppAdapter adapter(nullptr, nullptr, &manager_);
      manager_.JoinMeeting(desc_, me_);
      FakeMeetingApp app;
      const testing::HeldMeetingObject held(manager_, app);
      std::atomic<bool> ended{false};
      const auto end = [&] {
        adapter.ShutdownMeeting(worker_, desc_, me_);
        if (released) {
          manager_.ReleaseMeeting(desc_, me_);
          adapter.ReleaseMeetingApp(worker_, &app);
        } else {
          manager_.EndMeeting(desc_, me_);
          adapter.EndMeeting(worker_, desc_, me_);
        }
        ended = true;
      };
      if (made == Made::kFromTheBatch) {
        adapter.SetMeetingValue(worker_, &app, desc_, me_, "k", Bytes{1}, Bytes{});
      }
      {
        const testing::BeforeHostCall before(testing::BeforeHostCall::Thread::kThisOne, nullptr,
                                             [&] { testing::OnAnotherThread(end); });
        try {
          switch (made) {
            case Made::kFromTheBatch:
              adapter.Pump(main_);
              break;
            case Made::kAtOnce:
              adapter.SetMeetingValue(main_, &app, desc_, me_, "k", Bytes{1}, Bytes{});
              break;
            case Made::kReadAtOnce:
              adapter.GetMeetingValues(main_, &app, desc_, me_, {"k"}, clock_);
              break;
          }
        } catch (const JexoAppMeetingShutdownException&) {
          // The read refused as its meeting's leave refuses it.
        }
        EXPECT_TRUE(before.Landed());
      }
      EXPECT_TRUE(ended);
      EXPECT_THAT(app.log().Ops(), ::testing::IsEmpty())
          << "the meeting app was called after the leave's end returned";
    }
  }
}

// Two meeting objects join one instance in turn: the older one's shutdown
// or end (or both) leaves the newer one's marks and queued events alone;
// its operations still reach the app, and the newer one's own shutdown
// still refuses them.
TEST_F(JexoAppAdapterMeetingTest, AnOlderMeetingsShutdownOrEndNeverTouchesTheNewerJoin) {
  enum class Step { kShutdown, kEnd, kShutdownThenEnd };
  for (const Step step : {Step::kShutdown, Step::kEnd, Step::kShutdownThenEnd}) {
    SCOPED_TRACE(step == Step::kShutdown ? "shutdown" : step == Step::kEnd ? "end" : "both");
    JexoAppAdapter adapter(nullptr, nullptr, &manager_);
    FakeMeetingApp app;
    const testing::HeldMeetingObject held(manager_, app);
    const MeetingOwner older = MeetingOwner::Next();
    const MeetingOwner newer = MeetingOwner::Next();
    adapter.JoinMeeting(main_, desc_, me_, older);
    adapter.JoinMeeting(main_, desc_, me_, newer);
    adapter.OnMeetingAborted(worker_, &app, desc_, me_, "queued");
    if (step != Step::kEnd) adapter.ShutdownMeeting(worker_, desc_, me_, older);
    if (step != Step::kShutdown) adapter.EndMeeting(worker_, desc_, me_, older);
    adapter.Pump(main_);
    EXPECT_EQ(app.log().Count("OnMeetingAborted"), 1u);
    adapter.SetMeetingValue(main_, &app, desc_, me_, "k", Bytes{1}, Bytes{});
    EXPECT_EQ(app.log().Count("SetMeetingValue"), 1u);

    adapter.ShutdownMeeting(worker_, desc_, me_, newer);
    EXPECT_THAT([&] { adapter.SetMeetingValue(main_, &app, desc_, me_, "k", Bytes{2}, Bytes{}); },
                ThrowsInternalError<JexoAppMeetingShutdownException>(
                    1, 10, ShutdownMessage("SetMeetingValue")));
    adapter.EndMeeting(worker_, desc_, me_, newer);
    EXPECT_EQ(adapter.ShutdownMeetingCount(), 0u);
    manager_.ExecuteQueue(main_, false);
  }
}

// Two meeting objects join one instance in turn, each with a read waiting
// on a worker: the older one's shutdown (the start of its leave, or of the
// host's release) wakes its own read at once, and leaves the newer one's to
// its answer.
TEST_F(JexoAppAdapterMeetingTest, AnOlderMeetingsShutdownWakesItsOwnReadsAtOnce) {
  JexoAppAdapter adapter(nullptr, nullptr, &manager_);
  FakeMeetingApp older_app;
  FakeMeetingApp newer_app;
  newer_app.SetMeetingValue("a", Bytes{kVersion, 0xAA});
  const MeetingOwner older = MeetingOwner::Next(&older_app);
  const MeetingOwner newer = MeetingOwner::Next(&newer_app);
  const auto join = [&](MeetingOwner owner) {
    adapter.JoinMeeting(main_, desc_, me_, owner);
    manager_.JoinMeeting(desc_, me_, owner);
  };
  const auto read = [&](FakeMeetingApp& app) {
    return OnWorker(
        [&] { return adapter.GetMeetingValues(worker_, &app, desc_, me_, {"a"}, clock_); });
  };
  join(older);
  auto older_read = read(older_app);
  WaitForWaiters(1);
  join(newer);
  auto newer_read = read(newer_app);
  WaitForWaiters(2);

  adapter.ShutdownMeeting(worker_, desc_, me_, older);
  ASSERT_TRUE(Woken(older_read)) << "the older meeting's read waited for its time-out";
  EXPECT_THROW(older_read.get(), JexoAppMeetingShutdownException);
  EXPECT_FALSE(Ready(newer_read));
  EXPECT_EQ(adapter.ShutdownMeetingCount(), 0U) << "the newer join's marks are its own";

  adapter.Pump(main_);
  EXPECT_EQ(newer_read.get(), Values{Bytes{0xAA}});
  EXPECT_EQ(older_app.log().Count("GetMeetingValues"), 0U);
  for (const MeetingOwner owner : {older, newer}) {
    manager_.EndMeeting(desc_, me_, owner);
    adapter.EndMeeting(worker_, desc_, me_, owner);
  }
  EXPECT_EQ(manager_.MeetingLifeCount(), 0U);
}

TEST_F(JexoAppAdapterMeetingTest, ShutdownInstanceRefusesItsOperationsUntilJoinedAgain) {
  MeetingDesc same_meeting_other_type = desc_;
  same_meeting_other_type.type = MeetingType::GREENROOM;
  const std::vector<
      std::pair<std::string, std::function<void(MeetingDesc const&, MeetingParticipant const&)>>>
      kOperations = {
          {"SetMeetingValue",
           [&](auto const& d, auto const& p) {
             adapter_.SetMeetingValue(main_, &app_, d, p, "k", Bytes{1}, Bytes{});
           }},
          {"GetMeetingValues",
           [&](auto const& d, auto const& p) {
             adapter_.GetMeetingValue(worker_, &app_, d, p, "k", clock_);
           }},
          {"DeleteMeetingValue",
           [&](auto const& d, auto const& p) {
             adapter_.DeleteMeetingValue(main_, &app_, d, p, "k");
           }},
          {"DeleteMeetingValues",
           [&](auto const& d, auto const& p) {
             adapter_.DeleteMeetingValues(main_, &app_, d, p, {"k"});
           }},
      };
  adapter_.ShutdownMeeting(worker_, desc_, me_);
  for (const auto& operation : kOperations) {
    SCOPED_TRACE(operation.first);
    EXPECT_THAT([&] { operation.second(same_meeting_other_type, me_); },
                ThrowsInternalError<JexoAppMeetingShutdownException>(
                    1, 10, ShutdownMessage(operation.first)));
  }
  EXPECT_TRUE(app_.log().All().empty());
  // The same meeting with another local participant is another instance.
  adapter_.SetMeetingValue(main_, &app_, desc_, other_, "k", Bytes{1}, Bytes{});
  EXPECT_EQ(app_.log().Count("SetMeetingValue"), 1u);

  adapter_.JoinMeeting(worker_, desc_, me_);
  adapter_.SetMeetingValue(main_, &app_, desc_, me_, "k", Bytes{2}, Bytes{});
  EXPECT_EQ(app_.Value("k"), (Bytes{kVersion, 2}));
  EXPECT_EQ(adapter_.GetMeetingValue(main_, &app_, desc_, me_, "k", clock_), Bytes{2});
  // The worker's shutdown lines went to the host's task queue.
  manager_.ExecuteQueue(main_, false);
  EXPECT_THAT(HostLogLines(), ElementsAre(HasSubstr("shutting down meeting: mid:uuid-1")));
}

// Each form of write, from the main thread (at once) and from a worker
// (at the next Heartbeat).
TEST_F(JexoAppAdapterMeetingTest, WritesCarryTheVersionByteAndPickTheHostForm) {
  const struct {
    Bytes value;
    Bytes old_value;
    Bytes stored;
    bool compare_and_set;
  } kCases[] = {
      {{}, {}, {kVersion}, false},
      {{0xBB}, {}, {kVersion, 0xBB}, false},
      {{0xCC}, {0xBB}, {kVersion, 0xCC}, true},
  };
  for (const auto& ctx : {main_, worker_}) {
    for (const auto& c : kCases) {
      app_.log().Clear();
      app_.SetMeetingValue("k", Bytes{kVersion, 0xBB});
      app_.log().Clear();
      adapter_.SetMeetingValue(ctx, &app_, desc_, me_, "k", c.value, c.old_value);
      if (!ctx->IsMainThread()) {
        EXPECT_TRUE(app_.log().All().empty());
        pump_.Pump();
      }
      EXPECT_EQ(app_.Value("k"), c.stored);
      auto cas = app_.log().Last("SetMeetingValueIfPrevious");
      ASSERT_EQ(cas.has_value(), c.compare_and_set);
      if (cas) {
        EXPECT_EQ(cas->As<Bytes>(), (Bytes{kVersion, 0xBB}));
      }
    }
  }
}

TEST_F(JexoAppAdapterMeetingTest, WorkerDeletesArriveOnTheNextHeartbeat) {
  adapter_.DeleteMeetingValue(worker_, &app_, desc_, me_, "a");
  adapter_.DeleteMeetingValues(worker_, &app_, desc_, me_, {"b", "c"});
  EXPECT_TRUE(app_.log().All().empty());
  pump_.Pump();
  EXPECT_THAT(app_.log().Ops(), ElementsAre("DeleteMeetingValue", "DeleteMeetingValues"));
  adapter_.DeleteMeetingValue(main_, &app_, desc_, me_, "d");
  EXPECT_EQ(app_.log().Count("DeleteMeetingValue"), 2u);
}

TEST_F(JexoAppAdapterMeetingTest, MainThreadPollLogsAndReadsOnce) {
  EXPECT_THAT(adapter_.PollForMeetingValues(main_, &app_, desc_, me_, {"a"},
                                            std::chrono::seconds(4), clock_),
              ElementsAre(Bytes{}));
  EXPECT_EQ(app_.log().Count("GetMeetingValue"), 1u);
  ASSERT_EQ(host_.Logs().size(), 1u);
  EXPECT_EQ(host_.Logs()[0].line,
            "PollForMeetingValues(): calling once instead of polling because we are on the main "
            "thread");
  EXPECT_EQ(host_.Logs()[0].level, LogLevel_Debug);
}

TEST_F(JexoAppAdapterMeetingTest, PollWithoutKeysReadsOnce) {
  auto values = OnWorker([&] {
    return adapter_.PollForMeetingValues(worker_, &app_, desc_, me_, {}, std::chrono::seconds(0),
                                         clock_);
  });
  ASSERT_TRUE(pump_.PumpUntil([&] { return Ready(values); }));
  EXPECT_TRUE(values.get().empty());
}

TEST_F(JexoAppAdapterMeetingTest, PollReadsAgainUntilTheValueArrives) {
  auto value = OnWorker([&] {
    return adapter_.PollForMeetingValue(worker_, &app_, desc_, me_, "a", std::chrono::seconds(4),
                                        clock_);
  });
  ASSERT_TRUE(pump_.PumpUntil([&] { return app_.log().Count("GetMeetingValue") > 0; }));
  app_.SetMeetingValue("a", Bytes{kVersion, 3});
  DriveUntilReady(value);
  EXPECT_EQ(value.get(), Bytes{3});
  EXPECT_GE(app_.log().Count("GetMeetingValue"), 2u);
}

TEST_F(JexoAppAdapterMeetingTest, PollGivesUpOnceItsTimeoutHasPassed) {
  auto values = OnWorker([&] {
    return adapter_.PollForMeetingValues(worker_, &app_, desc_, me_, {"a", "b"},
                                         std::chrono::seconds(1), clock_);
  });
  app_.SetMeetingValue("a", Bytes{kVersion, 1});
  DriveUntilReady(values);
  EXPECT_THAT([&] { values.get(); },
              ThrowsInternalError<InternalError>(1, 111, "polling for meeting values timed out"));
  EXPECT_GE(app_.log().Count("GetMeetingValue"), 2 * 2u);
}

// The poll and each of its reads wait on its caller's clock: another clock
// moving past the timeout ends nothing, the caller's clock moving on makes
// it read again and then give up.
TEST_F(JexoAppAdapterMeetingTest, APollKeepsItsCallersTime) {
  ManualClock callers;
  auto values = OnWorker([&] {
    return adapter_.PollForMeetingValues(worker_, &app_, desc_, me_, {"a"}, std::chrono::seconds(1),
                                         callers);
  });
  ASSERT_TRUE(
      pump_.PumpUntil([&] { return app_.log().Count("GetMeetingValue") >= 1 || Ready(values); }));
  clock_.Advance(std::chrono::seconds(10));
  pump_.Pump(20);
  ASSERT_FALSE(Ready(values)) << "the poll gave up on another clock's time";
  EXPECT_EQ(app_.log().Count("GetMeetingValue"), 1u) << "it read again on another clock's time";
  while (!Ready(values)) {
    pump_.Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (callers.waiters() > 0) callers.Advance(JexoAppAdapter::kPollInterval);
  }
  EXPECT_THAT([&] { values.get(); },
              ThrowsInternalError<InternalError>(1, 111, "polling for meeting values timed out"));
  EXPECT_GE(app_.log().Count("GetMeetingValue"), 2u);
}

// Whatever stops the instance or the worker ends a poll's pause at once: no
// clock moves, and the poll throws what the next read would.
TEST_F(JexoAppAdapterMeetingTest, APollsPauseEndsWithItsInstanceOrItsWorker) {
  ManualClock callers;
  const struct {
    const char* name;
    MeetingParticipant who;
    std::function<void(std::shared_ptr<Context> const&)> stop;
    std::function<void(std::future<Values>&)> expect;
  } kCases[] = {
      {"the worker is cancelled", me_, [](auto const& worker) { worker->Cancel(); },
       [](auto& values) {
         EXPECT_THAT([&] { values.get(); },
                     ThrowsInternalError<ContextCanceledException>(3, 16, "context canceled"));
       }},
      {"the instance is shut down", me_,
       [this](auto const&) { adapter_.ShutdownMeeting(main_, desc_, me_); },
       [](auto& values) {
         EXPECT_THAT([&] { values.get(); }, ThrowsInternalError<JexoAppMeetingShutdownException>(
                                                1, 10, ShutdownMessage("GetMeetingValues")));
       }},
      // Last: nothing reads after it.
      {"the host is cut off", other_, [this](auto const&) { adapter_.CutHostOff(); },
       [](auto& values) {
         EXPECT_THAT([&] { values.get(); }, ThrowsInternalError<JexoAppMeetingShutdownException>(
                                                1, 10, ShutdownMessage("GetMeetingValues")));
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto const worker = Context::NewWorkerThreadContext(Context::JB_MEETING);
    auto values = OnWorker([&] {
      return adapter_.PollForMeetingValues(worker, &app_, desc_, c.who, {"a"},
                                           std::chrono::seconds(4), callers);
    });
    ASSERT_TRUE(pump_.PumpUntil([&] { return callers.waiters() > 0 || Ready(values); }));
    ASSERT_FALSE(Ready(values));
    c.stop(worker);
    if (!Woken(values)) callers.Advance(std::chrono::seconds(4));
    c.expect(values);
  }
}

// A memory-store read made for a meeting stops with that meeting; the
// adapter-wide shutdown stops every read and refuses memory-store reads.
TEST_F(JexoAppAdapterMeetingTest, ShutdownStopsMemoryStoreReads) {
  Bytes out;
  auto for_meeting = OnWorker([&] {
    return adapter_.MemoryStoreGet(worker_, "k", &out, ShutdownMeetingMapKey(desc_, me_), clock_);
  });
  WaitForWaiters(1);
  auto meeting_read = ReadOnWorker({"a"}, other_);
  WaitForWaiters(2);
  adapter_.ShutdownMeeting(main_, desc_, me_);
  ASSERT_TRUE(Woken(for_meeting));
  EXPECT_THAT([&] { for_meeting.get(); }, ThrowsInternalError<JexoAppMeetingShutdownException>(
                                              1, 10, ShutdownMessage("MemoryStoreGet")));

  Bytes plain_out;
  auto plain = OnWorker(
      [&] { return adapter_.MemoryStoreGet(worker_, "p", &plain_out, std::nullopt, clock_); });
  WaitForWaiters(2);
  adapter_.Shutdown(main_);
  ASSERT_TRUE(Woken(meeting_read));
  EXPECT_THAT([&] { meeting_read.get(); }, ThrowsInternalError<JexoAppMeetingShutdownException>(
                                               1, 10, ShutdownMessage("GetMeetingValues")));
  ASSERT_TRUE(Woken(plain));
  EXPECT_THAT([&] { plain.get(); }, ThrowsInternalError<JexoAppMeetingShutdownException>(
                                        1, 10, ShutdownMessage("MemoryStoreGet")));
  EXPECT_THAT([&] { adapter_.MemoryStoreGet(main_, "k", &out, std::nullopt, clock_); },
              ThrowsInternalError<JexoAppMeetingShutdownException>(
                  1, 10, ShutdownMessage("MemoryStoreGet")));
}

// The host learns that an instance cannot go on, from the main thread at
// once and from a worker at the next Heartbeat, until the instance is shut
// down: its meeting is left, and the host may have freed the meeting's app.
TEST_F(JexoAppAdapterMeetingTest, MeetingAbortedReachesTheHostUntilItsMeetingIsLeft) {
  adapter_.OnMeetingAborted(worker_, &app_, desc_, me_, "from the worker");
  EXPECT_TRUE(app_.log().All().empty());
  pump_.Pump();
  adapter_.OnMeetingAborted(main_, &app_, desc_, me_, "from the main thread");
  const auto calls = app_.log().Calls("OnMeetingAborted");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].As<std::string>(), "from the worker");
  EXPECT_EQ(calls[1].As<std::string>(), "from the main thread");

  adapter_.ShutdownMeeting(main_, desc_, me_);
  adapter_.OnMeetingAborted(worker_, &app_, desc_, me_, "from the worker, left");
  adapter_.OnMeetingAborted(main_, &app_, desc_, me_, "from the main thread, left");
  pump_.Pump();
  EXPECT_EQ(app_.log().Count("OnMeetingAborted"), 2u);
}

// The roles on the main thread come from the host at once; from a worker,
// and from a context of any thread kind, at the next Heartbeat.
TEST_F(JexoAppAdapterMeetingTest, ParticipantRolesAreAskedAtOnceOnTheMainThreadElseQueued) {
  ParticipantRoles cohost;
  cohost.SetCohost();
  app_.SetRoles(other_, cohost);
  EXPECT_TRUE(adapter_.GetParticipantRoles(main_, &app_, desc_, me_, other_, clock_).IsCohost());
  EXPECT_EQ(app_.log().Count("GetParticipantRoles"), 1u);
  for (const auto& ctx : {worker_, any_}) {
    const auto asked = app_.log().Count("GetParticipantRoles");
    auto roles = OnWorker([this, ctx] {
      return adapter_.GetParticipantRoles(ctx, &app_, desc_, me_, other_, clock_);
    });
    WaitForWaiters(1);
    EXPECT_EQ(app_.log().Count("GetParticipantRoles"), asked);
    ASSERT_TRUE(pump_.PumpUntil([&] { return Ready(roles); }));
    EXPECT_EQ(roles.get().GetRaw(), cohost.GetRaw());
    EXPECT_EQ(app_.log().Count("GetParticipantRoles"), asked + 1);
  }
}

TEST_F(JexoAppAdapterMeetingTest, UnansweredRolesQuestionTimesOut) {
  auto roles = OnWorker(
      [this] { return adapter_.GetParticipantRoles(worker_, &app_, desc_, me_, other_, clock_); });
  WaitForWaiters(1);
  clock_.Advance(std::chrono::seconds(19));
  EXPECT_EQ(roles.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_THAT([&] { roles.get(); },
              ThrowsInternalError<InternalError>(1, 111, "GetParticipantRole timed out"));
}

// A host that throws while answering fails the waiting worker with its own
// error; the shutdown of the instance refuses new questions and wakes the
// waiting one.
TEST_F(JexoAppAdapterMeetingTest, RolesQuestionFailsWithTheHostOrTheShutdown) {
  class ThrowingRolesApp : public FakeMeetingApp {
   public:
    ParticipantRoles GetParticipantRoles(MeetingParticipant const&) override {
      throw std::runtime_error("host broke");
    }
  } broken;
  auto failed = OnWorker(
      [&] { return adapter_.GetParticipantRoles(worker_, &broken, desc_, me_, other_, clock_); });
  ASSERT_TRUE(pump_.PumpUntil([&] { return Ready(failed); }));
  EXPECT_THROW(failed.get(), std::runtime_error);

  auto waiting = OnWorker(
      [this] { return adapter_.GetParticipantRoles(worker_, &app_, desc_, me_, other_, clock_); });
  WaitForWaiters(1);
  adapter_.ShutdownMeeting(main_, desc_, me_);
  ASSERT_TRUE(Woken(waiting));
  EXPECT_THAT([&] { waiting.get(); }, ThrowsInternalError<JexoAppMeetingShutdownException>(
                                          1, 10, ShutdownMessage("GetParticipantRoles")));
  EXPECT_THAT(HostLogLines(),
              ::testing::Contains("JexoAppAdapter::ShutdownMeeting: stopped task "
                                  "GetParticipantRolesEvent: mid:uuid- typ: master: " +
                                  other_.printf_short()));
  EXPECT_THAT([&] { adapter_.GetParticipantRoles(main_, &app_, desc_, me_, other_, clock_); },
              ThrowsInternalError<JexoAppMeetingShutdownException>(
                  1, 10, ShutdownMessage("GetParticipantRoles")));
  pump_.Pump();
  EXPECT_EQ(app_.log().Count("GetParticipantRoles"), 0u);
}

// Each notice reaches the host at once from the main thread and at the next
// Heartbeat from a worker. Once the instance is shut down none reaches it:
// the list and lock notices are refused, a rejection is dropped.
TEST_F(JexoAppAdapterMeetingTest, NoticesReachTheHostAtOnceOrAtTheNextHeartbeat) {
  ParticipantInfo info;
  info.total_left = 3;
  const struct {
    std::string op;
    bool throws_after_shutdown;
    std::function<void(std::shared_ptr<Context> const&)> call;
  } kNotices[] = {
      {"OnParticipantInfoChanged", true,
       [&](auto const& ctx) { adapter_.OnParticipantInfoChanged(ctx, &app_, desc_, me_, info); }},
      {"OnMeetingLockChanged", true,
       [&](auto const& ctx) { adapter_.OnMeetingLockChanged(ctx, &app_, desc_, me_, true); }},
      {"OnParticipantRejected", false,
       [&](auto const& ctx) { adapter_.OnParticipantRejected(ctx, &app_, desc_, me_, other_); }},
  };
  for (const auto& notice : kNotices) {
    SCOPED_TRACE(notice.op);
    app_.log().Clear();
    adapter_.JoinMeeting(main_, desc_, me_);
    notice.call(main_);
    EXPECT_EQ(app_.log().Count(notice.op), 1u);
    notice.call(worker_);
    EXPECT_EQ(app_.log().Count(notice.op), 1u);
    pump_.Pump();
    EXPECT_EQ(app_.log().Count(notice.op), 2u);

    adapter_.ShutdownMeeting(main_, desc_, me_);
    if (notice.throws_after_shutdown) {
      EXPECT_THAT(
          [&] { notice.call(worker_); },
          ThrowsInternalError<JexoAppMeetingShutdownException>(1, 10, ShutdownMessage(notice.op)));
    } else {
      notice.call(worker_);
    }
    pump_.Pump();
    EXPECT_EQ(app_.log().Count(notice.op), 2u);
  }
  EXPECT_EQ(app_.log().Last("OnParticipantRejected")->As<MeetingParticipant>(), other_);
}

// Only the queued list changes of the given instance go; the other kinds of
// notices and the list changes of another instance stay and arrive in order.
TEST_F(JexoAppAdapterMeetingTest, ClearOPICsDropsTheQueuedListChangesOfOneInstance) {
  ParticipantInfo mine;
  mine.total_left = 1;
  ParticipantInfo theirs;
  theirs.total_left = 2;
  EXPECT_EQ(adapter_.ClearOPICs(main_, desc_, me_), 0u);
  adapter_.OnParticipantInfoChanged(worker_, &app_, desc_, me_, mine);
  adapter_.OnMeetingLockChanged(worker_, &app_, desc_, me_, true);
  adapter_.OnParticipantInfoChanged(worker_, &app_, desc_, other_, theirs);
  adapter_.OnParticipantInfoChanged(worker_, &app_, desc_, me_, mine);

  EXPECT_THAT([&] { adapter_.ClearOPICs(worker_, desc_, me_); },
              ThrowsInternalError<InternalError>(
                  1, 64,
                  ::testing::AllOf(HasSubstr("ClearOPICs("),
                                   HasSubstr("must be called from the main thread"))));
  EXPECT_EQ(adapter_.ClearOPICs(main_, desc_, me_), 2u);
  EXPECT_EQ(adapter_.ClearOPICs(main_, desc_, me_), 0u);
  pump_.Pump();
  EXPECT_THAT(app_.log().Ops(), ElementsAre("OnMeetingLockChanged", "OnParticipantInfoChanged"));
  EXPECT_EQ(app_.log().Last("OnParticipantInfoChanged")->As<ParticipantInfo>().total_left, 2u);
}

}  // namespace
}  // namespace jexobase
