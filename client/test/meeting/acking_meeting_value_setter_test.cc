/*
 * Checks a setter that writes meeting values through the host and, in its confirmed forms, blocks
 * until the host echoes the same key and bytes back. A confirmed write runs on a worker while the
 * test plays the host: it pumps queued writes, holds back or loses echoes, and moves a manual
 * clock to bring on time-outs. Echoes return through a listener that feeds the setter. The tests
 * cover matching of echoes, duplicates, time-outs, shutdown and clean-up after errors. The Async
 * forms hand values over without waiting.
 */
#include "meeting/acking_meeting_value_setter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "api/i_bulletin_board_listener.h"
#include "core/context.h"
#include "core/jexo_app_meeting_shutdown_exception.h"
#include "core/recording_logger.h"
#include "core/set_meeting_value_exception.h"
#include "facade/jexo_app_adapter.h"
#include "runtime/message_version.h"
#include "support/echo_to_setter.h"
#include "support/fake_meeting_app.h"
#include "support/heartbeat_pump.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/manual_clock.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using testing::EchoToSetter;
using ::testing::ElementsAre;
using testing::FakeMeetingApp;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ManualClock;
using ::testing::Not;
using testing::RecordingLogger;
using testing_util::ThrowsInternalError;
using Bytes = std::vector<std::uint8_t>;
using WriteFault = FakeMeetingApp::WriteFault;

// FIPS 180-2, appendix B.1: SHA-256("abc").
constexpr char kAbcHash[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The log lines hash the bytes as the caller passed them. The host holds the same value with a 1
// in front, so hashing the stored bytes gives a different result.
const Bytes kAbc{'a', 'b', 'c'};

// Refuses the writes of one key as the adapter refuses every write of a
// shut-down meeting, so that a batch can fail half-way.
class RefusingAdapter : public JexoAppAdapter {
 public:
  static constexpr char kRefusedKey[] = "refused";

  RefusingAdapter() : JexoAppAdapter(nullptr, nullptr) {}
  void SetMeetingValue(std::shared_ptr<Context> const& ctx, IJexoMeetingApp* app,
                       MeetingDesc const& desc, MeetingParticipant const& participant,
                       std::string const& key, Bytes const& value,
                       Bytes const& old_value) override {
    // The throw comes before the base class is called, so nothing is queued for this key, while
    // values handed over earlier in the batch stay queued.
    if (key == kRefusedKey) throw JexoAppMeetingShutdownException("SetMeetingValue");
    JexoAppAdapter::SetMeetingValue(ctx, app, desc, participant, key, value, old_value);
  }
};

// Members are built in the order they are declared and destroyed in reverse. The setter takes
// pointers to the host, adapter, clock and logger, and the echo listener takes the setter, context
// and meeting, so keep each one below what it uses.
class AckingMeetingValueSetterTest : public ::testing::Test {
 protected:
  AckingMeetingValueSetterTest() { host_.AddListener(&echo_); }
  // The listener is declared after the host and so is destroyed before it. Removing it here keeps
  // the host from holding a pointer to a dead object.
  ~AckingMeetingValueSetterTest() override { host_.RemoveListener(&echo_); }

  // A confirmed write on a worker of its own; the test plays the host.
  std::future<void> Write(std::vector<OutboundMeetingValue> values) {
    // std::launch::async is needed because a deferred task would not start until get() and would
    // then block the thread that has to pump. The future's destructor waits for the task, so the
    // fixture outlives it in tests that hold the future locally.
    return std::async(std::launch::async,
                      [this, values] { setter_.SetMeetingValues(worker_, desc_, me_, values); });
  }
  // Pumps the host until `count` timed waits are blocked on the clock, and
  // once more for the writes queued before them.
  void PumpUntilWaiting(int count) {
    // The count covers the blocked waits of all writes together, so a test with one write already
    // waiting asks for 2 to catch the second. A failed ASSERT leaves this helper, not the calling
    // test.
    ASSERT_TRUE(pump_.PumpUntil([&] { return clock_.waiters() >= count; }));
    pump_.Pump();
  }
  // Pumps the host until the write has returned or thrown.
  void PumpUntilDone(std::future<void> const& write) {
    // Waiting for zero seconds just polls the state. A write that threw is ready as well, and its
    // exception comes out of get().
    ASSERT_TRUE(pump_.PumpUntil(
        [&] { return write.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  }
  // The name is case-sensitive: "setMeetingValues" and "SetMeetingValues" are two sources of log
  // lines, and the tests use both.
  std::vector<std::string> Logged(std::string const& function) const {
    return testing::LoggedMessages(logger_, "AckingMeetingValueSetter", function);
  }
  std::vector<std::string> LoggedWithLevels(std::string const& function) const {
    return testing::LoggedLevelsAndMessages(logger_, "AckingMeetingValueSetter", function);
  }
  // Lists the stored form, with the leading 1, in the order the host received it. The expected old
  // value of a compare-and-set goes to a separate host call and does not appear here.
  std::vector<Bytes> Written() const {
    std::vector<Bytes> written;
    for (auto const& call : host_.log().Calls("SetMeetingValue"))
      written.push_back(call.As<Bytes>());
    return written;
  }

  ManualClock clock_;
  RecordingLogger logger_;
  FakeMeetingApp host_;
  RefusingAdapter adapter_;
  AckingMeetingValueSetter setter_{&host_, &adapter_, &clock_, &logger_};
  MeetingDesc desc_{"meeting", "instance-1", MeetingType::MASTER};
  MeetingParticipant me_{MeetingUserID{1, 2}, 7, "hw", {}};
  std::shared_ptr<Context> main_ = Context::NewMainThreadContext(Context::JB_MEETING);
  std::shared_ptr<Context> worker_ = Context::NewWorkerThreadContext(Context::JB_MEETING);
  EchoToSetter echo_{setter_, main_, desc_};
  // One beat of the pump runs the adapter's queue in the main-thread context, which is how writes
  // posted by a worker reach the host.
  testing::HeartbeatPump pump_{[this] { adapter_.Pump(main_); }};
};

// With no values there is nothing to wait for, so the call returns on the test's own thread
// without pumping.
TEST_F(AckingMeetingValueSetterTest, EmptyBatchSucceedsWithoutTheHost) {
  setter_.SetMeetingValues(worker_, desc_, me_, {});
  pump_.Pump();
  EXPECT_THAT(host_.log().All(), IsEmpty());
  EXPECT_THAT(Logged("setMeetingValues"), Contains("0 keys posted successfully"));
}

TEST_F(AckingMeetingValueSetterTest, ConfirmsEachValueOnceItsEchoArrives) {
  // Two values of one key are two waiters: the hash tells them apart.
  pump_.RunWhilePumping([&] {
    setter_.SetMeetingValues(worker_, desc_, me_,
                             {OutboundMeetingValue("k", kAbc), OutboundMeetingValue("k", {2})});
  });
  EXPECT_THAT(Written(), ElementsAre(Bytes{1, 'a', 'b', 'c'}, Bytes{1, 2}));
  // Both values were written to one key, so the host keeps the later one although both writes were
  // confirmed.
  EXPECT_EQ(host_.Value("k"), (Bytes{1, 2}));
  auto const posted = Logged("setMeetingValues");
  EXPECT_THAT(posted, Contains(std::string("key: k size: 3 hash: ") + kAbcHash));
  EXPECT_THAT(posted, Contains("2 keys posted successfully"));
  EXPECT_THAT(Logged("OnMeetingValueChanged"),
              Contains(std::string("hit key: k vhash: ") + kAbcHash + " (notifying)"));
  // The clock never moved, so the echoes ended the waits and no time-out was involved.
  EXPECT_EQ(clock_.UTCnow(), ManualClock::kDefaultStart);
}

TEST_F(AckingMeetingValueSetterTest, TheOneValueFormsWriteAndWaitLikeABatch) {
  // This goes to the host directly, past the setter, so the leading 1 has to be written by hand.
  // The setter call below passes the old value as plain {5}.
  host_.SetMeetingValue("hb", {1, 5});
  pump_.RunWhilePumping([&] {
    setter_.SetMeetingValue(worker_, desc_, me_, "mkg", {3});
    setter_.SetMeetingValue(worker_, desc_, me_, "hb", {6}, {5}, 20);
  });
  // The expected old value reaches the host with the leading 1 added, as it must to equal what is
  // stored.
  EXPECT_THAT(host_.log().Calls("SetMeetingValueIfPrevious").back().As<Bytes>(), (Bytes{1, 5}));
  EXPECT_EQ(host_.Value("mkg"), (Bytes{1, 3}));
  EXPECT_EQ(host_.Value("hb"), (Bytes{1, 6}));
}

TEST_F(AckingMeetingValueSetterTest, RefusedCompareAndSetTimesOut) {
  // The host holds 9 where the write expects 5, so the value is not replaced and no echo follows.
  // The caller learns of the refusal through the time-out alone.
  host_.SetMeetingValue("hb", {1, 9});
  auto write = Write({OutboundMeetingValue("hb", {6}, {5}, 20)});
  PumpUntilWaiting(1);
  // Equal to the time-out given with the value, so reaching the limit exactly is enough to fail
  // the write.
  clock_.Advance(std::chrono::seconds(20));
  PumpUntilDone(write);
  EXPECT_THAT([&] { write.get(); },
              ThrowsInternalError<SetMeetingValueException>(1, 13, "failed to SetMeetingValue"));
  EXPECT_EQ(host_.Value("hb"), (Bytes{1, 9}));
  EXPECT_THAT(LoggedWithLevels("SetMeetingValues"),
              ElementsAre("E failed to set meeting value after timeout"));
}

TEST_F(AckingMeetingValueSetterTest, DuplicateInABatchIsRefusedBeforeTheHostSeesAnything) {
  // The same key with the same bytes would make two waiters that one echo could not tell apart.
  // The same key with other bytes is allowed, as an earlier test shows.
  EXPECT_THAT(
      [&] {
        setter_.SetMeetingValues(worker_, desc_, me_,
                                 {OutboundMeetingValue("k", {1}), OutboundMeetingValue("k", {1})});
      },
      ThrowsInternalError<InternalError>(1, 89, "duplicate key found for setMeetingValues"));
  // Writes are queued before they reach the host, so the count of zero means something only after
  // pumping.
  pump_.Pump();
  EXPECT_EQ(host_.log().Count("SetMeetingValue"), 0u);
  EXPECT_THAT(Logged("setMeetingValues"), Contains("duplicate key found, throwing an error"));

  // The refused call left nothing behind.
  pump_.RunWhilePumping(
      [&] { setter_.SetMeetingValues(worker_, desc_, me_, {OutboundMeetingValue("k", {1})}); });
}

TEST_F(AckingMeetingValueSetterTest, DuplicateOfAWaitingCallLeavesThatCallsWaiter) {
  // Holding back the echo keeps the first write waiting while the second call tries to add the
  // same waiter.
  host_.InjectFault("k", WriteFault::kWithholdEcho);
  auto first = Write({OutboundMeetingValue("k", {1})});
  PumpUntilWaiting(1);
  EXPECT_THAT(
      [&] { setter_.SetMeetingValues(worker_, desc_, me_, {OutboundMeetingValue("k", {1})}); },
      ThrowsInternalError<InternalError>(1, 89, "duplicate key found for setMeetingValues"));
  // The released echo must still find the first call's waiter. A refused call that cleaned up by
  // key and hash alone would have removed it and left the first write to hang.
  host_.ReleaseWithheldEchoes();
  PumpUntilDone(first);
  EXPECT_NO_THROW(first.get());
  EXPECT_EQ(host_.log().Count("SetMeetingValue"), 1u);
}

TEST_F(AckingMeetingValueSetterTest, AnEchoDuringAnEarlierValuesWaitCountsWhenItsTurnComes) {
  // Waits are taken in batch order, so holding back the echo of a keeps the call on a while b is
  // confirmed behind it.
  host_.InjectFault("a", WriteFault::kWithholdEcho);
  // b's time-out of 0 passes only because its echo is in before its turn.
  auto write = Write({OutboundMeetingValue("a", {1}), OutboundMeetingValue("b", {2}, {}, 0)});
  PumpUntilWaiting(1);
  // The test goes on once both log lines for b are in. Releasing a any sooner could start the
  // zero-length wait for b before its echo.
  ASSERT_TRUE(pump_.PumpUntil([&] {
    return Logged("OnMeetingValueChanged").size() >= 2;  // b: received, hit
  }));
  host_.ReleaseWithheldEchoes();
  PumpUntilDone(write);
  EXPECT_NO_THROW(write.get());
  EXPECT_EQ(clock_.UTCnow(), ManualClock::kDefaultStart);
}

TEST_F(AckingMeetingValueSetterTest, ZeroTimeOutFailsWhenTheEchoIsNotInYet) {
  // The host is not pumped: the write is still queued when the wait starts.
  EXPECT_THAT(
      [&] {
        // The call runs on the test's own thread, so nobody pumps during it. It returns without
        // the clock moving, because its time-out is 0.
        setter_.SetMeetingValues(worker_, desc_, me_, {OutboundMeetingValue("k", kAbc, {}, 0)});
      },
      ThrowsInternalError<SetMeetingValueException>(1, 13, "failed to SetMeetingValue"));
  EXPECT_THAT(Logged("setMeetingValues"),
              Contains(std::string("timeout waiting for ack on key: k vhash: ") + kAbcHash));
  pump_.Pump();  // the echo finds no waiter and is not logged
  EXPECT_THAT(Logged("OnMeetingValueChanged"), IsEmpty());
}

TEST_F(AckingMeetingValueSetterTest, LaterValuesAreNotWaitedForOnceOneTimesOut) {
  // The write of a is lost, so no echo can come for it, while b is written and only its echo is
  // held back.
  host_.InjectFault("a", WriteFault::kLoseWrite);
  host_.InjectFault("b", WriteFault::kWithholdEcho);
  auto write =
      Write({OutboundMeetingValue("a", {1}, {}, 5), OutboundMeetingValue("b", {2}, {}, 5)});
  PumpUntilWaiting(1);
  // Five seconds reach the limit of both values, yet only a may be reported: the first failure
  // ends the call before the turn of b.
  clock_.Advance(std::chrono::seconds(5));
  PumpUntilDone(write);
  EXPECT_THROW(write.get(), SetMeetingValueException);
  auto const timeouts = Logged("setMeetingValues");
  EXPECT_THAT(timeouts, Contains(HasSubstr("timeout waiting for ack on key: a vhash: ")));
  EXPECT_THAT(timeouts, Not(Contains(HasSubstr("timeout waiting for ack on key: b"))));
  EXPECT_FALSE(host_.Value("a").has_value());
}

TEST_F(AckingMeetingValueSetterTest, AnEchoAfterItsWriterTimedOutIsAMiss) {
  host_.InjectFault("late", WriteFault::kWithholdEcho);
  host_.InjectFault("other", WriteFault::kWithholdEcho);
  auto late = Write({OutboundMeetingValue("late", kAbc)});
  PumpUntilWaiting(1);
  // This second write keeps a waiter registered after the first has timed out. With no waiter at
  // all the late echo would not be logged, and the lines checked below would be absent.
  auto other = Write({OutboundMeetingValue("other", {2}, {}, 60)});
  PumpUntilWaiting(2);
  // Twenty seconds end the write that uses the default time-out and leave the one with 60 waiting.
  clock_.Advance(std::chrono::seconds(20));
  PumpUntilDone(late);
  EXPECT_THROW(late.get(), SetMeetingValueException);

  host_.ReleaseWithheldEchoes();  // late's echo first, then other's
  PumpUntilDone(other);
  EXPECT_NO_THROW(other.get());
  auto const echoes = Logged("OnMeetingValueChanged");
  EXPECT_THAT(echoes,
              Contains(std::string("received key: late hash: ") + kAbcHash + " waiters.size(): 1"));
  EXPECT_THAT(echoes, Contains(std::string("missed key: late vhash: ") + kAbcHash));
}

TEST_F(AckingMeetingValueSetterTest, OnlyTheSameMeetingKeyAndBytesConfirm) {
  host_.InjectFault("k", WriteFault::kWithholdEcho);
  auto write = Write({OutboundMeetingValue("k", {1})});
  PumpUntilWaiting(1);
  // Three near misses follow: another instance, other bytes and another key, with the rest
  // unchanged in each case. None may wake the writer.
  MeetingDesc other_instance = desc_;
  other_instance.meeting_uuid = "instance-2";
  MeetingDesc same_uuid_other_first = desc_;
  same_uuid_other_first.meeting_id = "elsewhere";
  // The echo is passed to the setter directly, so it carries the bytes as the caller wrote them,
  // without the leading 1 the host stores.
  setter_.OnMeetingValueChanged(main_, other_instance, "k", {1});
  setter_.OnMeetingValueChanged(main_, desc_, "k", {2});
  setter_.OnMeetingValueChanged(main_, desc_, "j", {1});
  EXPECT_THAT(Logged("OnMeetingValueChanged"), Not(Contains(HasSubstr("hit key"))));

  // Only the instance's id names the meeting in the waiter key.
  setter_.OnMeetingValueChanged(main_, same_uuid_other_first, "k", {1});
  PumpUntilDone(write);
  EXPECT_NO_THROW(write.get());
}

// An echo comes on the host's thread, where a line reaches the host at
// once and the host may call back in from it: the setter writes its lines
// with no lock held (the logger, acting as the host, fails the test
// otherwise). A miss and a hit are the rows; both lines still come.
TEST_F(AckingMeetingValueSetterTest, AnEchosLinesReachTheHostWithNoLockHeld) {
  logger_.ActAsHost();
  host_.InjectFault("k", WriteFault::kWithholdEcho);
  // The host's own echo is held back, so the two direct calls below are the echoes the setter
  // sees: first a miss on j, then the hit on k.
  auto write = Write({OutboundMeetingValue("k", {1})});
  PumpUntilWaiting(1);
  setter_.OnMeetingValueChanged(main_, desc_, "j", {1});
  setter_.OnMeetingValueChanged(main_, desc_, "k", {1});
  PumpUntilDone(write);
  EXPECT_NO_THROW(write.get());
  auto const echoes = Logged("OnMeetingValueChanged");
  EXPECT_THAT(echoes, Contains(HasSubstr("missed key: j")));
  EXPECT_THAT(echoes, Contains(HasSubstr("hit key: k")));
}

TEST_F(AckingMeetingValueSetterTest, ShutdownFailsEveryWaitingWriteAndEveryLaterOne) {
  host_.InjectFault("a", WriteFault::kWithholdEcho);
  host_.InjectFault("b", WriteFault::kWithholdEcho);
  auto first = Write({OutboundMeetingValue("a", {1})});
  auto second = Write({OutboundMeetingValue("b", {2})});
  // Both writes must be blocked before the shutdown. One that came later would be refused at its
  // start and log "shutdown, bailing", and the count of two failures below would not be met.
  PumpUntilWaiting(2);
  EXPECT_FALSE(setter_.IsShutdown());
  // Shutdown wakes the waiting writes with an error. The clock is not moved, so they do not end by
  // time-out.
  setter_.Shutdown();
  for (auto* write : {&first, &second}) {
    PumpUntilDone(*write);
    EXPECT_THAT([&] { write->get(); },
                ThrowsInternalError<SetMeetingValueException>(1, 13, "failed to SetMeetingValue"));
  }
  EXPECT_TRUE(setter_.IsShutdown());
  auto const failures = Logged("setMeetingValues");
  EXPECT_EQ(std::count(failures.begin(), failures.end(),
                       "exception from SetMeetingValue future: "
                       "AckingMeetingValueSetter::Shutdown called"),
            2);

  // Echoes that come after are ignored, later confirmed writes refused, and
  // the Async forms still reach the host.
  host_.ReleaseWithheldEchoes();
  // No pumping and no second thread are needed, since the call is refused before it could wait.
  EXPECT_THROW(setter_.SetMeetingValue(worker_, desc_, me_, "c", {3}), SetMeetingValueException);
  EXPECT_THAT(Logged("setMeetingValues"), Contains("shutdown, bailing"));
  // Refused by the leave, not timed out: no failure of the store is told.
  EXPECT_THAT(LoggedWithLevels("SetMeetingValues"),
              ElementsAre("I the meeting is left: nothing is written",
                          "I the meeting is left: nothing is written",
                          "I the meeting is left: nothing is written"));
  // With the main-thread context the value reaches the host within the call, so it can be read
  // without pumping.
  setter_.SetMeetingValueAsync(main_, desc_, me_, "d", {4});
  EXPECT_EQ(host_.Value("d"), (Bytes{1, 4}));
  EXPECT_FALSE(host_.Value("c").has_value());
}

TEST_F(AckingMeetingValueSetterTest, ConfirmedWritesRunOnWorkersOnly) {
  // The context that is passed decides, not the thread the code runs on: other tests call from
  // this same thread with a worker context and are accepted. An any-thread context is refused too,
  // because it does not promise a worker.
  for (auto const& ctx : {main_, Context::NewAnyThreadContext(Context::JB_MEETING)}) {
    EXPECT_THAT([&] { setter_.SetMeetingValue(ctx, desc_, me_, "k", {1}); },
                ThrowsInternalError<InternalError>(
                    1, 65,
                    ::testing::MatchesRegex("setMeetingValues\\([0-9]+\\): must be called "
                                            "from a worker thread")));
  }
  EXPECT_EQ(host_.log().Count("SetMeetingValue"), 0u);
}

TEST_F(AckingMeetingValueSetterTest, AsyncFormsHandEveryValueOverInOrderWithoutWaiting) {
  host_.SetMeetingValue("hb", {1, 5});
  // The seeding write above is in the log as well and would otherwise count as a call made by the
  // setter.
  host_.log().Clear();
  setter_.SetMeetingValueAsync(worker_, desc_, me_, "a", {1});
  setter_.SetMeetingValueAsync(worker_, desc_, me_, "hb", {6}, {5});
  setter_.SetMeetingValuesAsync(worker_, desc_, me_,
                                {OutboundMeetingValue("b", {2}), OutboundMeetingValue("c", {3})});
  // From a worker context the values are only queued, so the host sees nothing until the pump
  // runs.
  EXPECT_THAT(host_.log().All(), IsEmpty());
  pump_.Pump();
  // The compare-and-set shows up as two host calls: first SetMeetingValueIfPrevious with the old
  // value, then SetMeetingValue with the new one. Four values therefore make five calls.
  EXPECT_THAT(host_.log().Ops(),
              ElementsAre("SetMeetingValue", "SetMeetingValueIfPrevious", "SetMeetingValue",
                          "SetMeetingValue", "SetMeetingValue"));
  EXPECT_THAT(Written(), ElementsAre(Bytes{1, 1}, Bytes{1, 6}, Bytes{1, 2}, Bytes{1, 3}));
  // The Async forms register no waiter, and an echo that finds no waiters is not logged.
  EXPECT_THAT(Logged("OnMeetingValueChanged"), IsEmpty());
}

TEST_F(AckingMeetingValueSetterTest, AnAdapterErrorLeavesAfterTheCleanUp) {
  std::vector<OutboundMeetingValue> const batch{OutboundMeetingValue("a", {1}),
                                                OutboundMeetingValue("b", {2})};
  // With the meeting shut down in the adapter, the first value is already refused. The adapter's
  // own exception must reach the caller and not be turned into a SetMeetingValueException.
  adapter_.ShutdownMeeting(main_, desc_, me_);
  EXPECT_THROW(setter_.SetMeetingValues(worker_, desc_, me_, batch),
               JexoAppMeetingShutdownException);
  // Joining again lets the adapter accept writes, so the next refusal comes from the one refused
  // key.
  adapter_.JoinMeeting(main_, desc_, me_);

  // Refused half-way: the values before the refusal were handed over.
  EXPECT_THROW(setter_.SetMeetingValues(worker_, desc_, me_,
                                        {OutboundMeetingValue("a", {1}),
                                         OutboundMeetingValue(RefusingAdapter::kRefusedKey, {9}),
                                         OutboundMeetingValue("b", {2})}),
               JexoAppMeetingShutdownException);
  pump_.Pump();
  // The value before the refused key was already queued and still goes out; the one after it was
  // never handed over.
  EXPECT_THAT(Written(), ElementsAre(Bytes{1, 1}));

  // No waiter is left behind: the same values can be written again.
  pump_.RunWhilePumping([&] { setter_.SetMeetingValues(worker_, desc_, me_, batch); });
  // The first entry is left from the half-refused batch, and the other two are the repeated batch.
  // A leftover waiter for a or b would have made that batch fail as a duplicate.
  EXPECT_THAT(Written(), ElementsAre(Bytes{1, 1}, Bytes{1, 1}, Bytes{1, 2}));
}

}  // namespace
}  // namespace jexobase
