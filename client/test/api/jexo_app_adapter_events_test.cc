/*
 * Exercises the path by which calls from the library reach a host: an adapter turns a call into an
 * event object, runs it at once when given the main-thread context or queues it otherwise, and
 * drains the queue in Pump. The events are first checked alone, for their names, log text and
 * answers to a shutdown, and so is the hash of the key that pairs a meeting with a participant.
 * The queue tests then share one fixture whose fakes record what arrives. They pump on the test's
 * own thread, so the recorded order can be compared exactly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "facade/init_user_persistent_auth_ex_event.h"
#include "facade/jexo_app_adapter.h"
#include "facade/jexo_app_event.h"
#include "facade/meeting_aborted_event.h"
#include "facade/meeting_lock_changed_event.h"
#include "facade/meeting_value_events.h"
#include "facade/memory_store_events.h"
#include "facade/participant_info_changed_event.h"
#include "facade/participant_rejected_event.h"
#include "facade/participant_roles_event.h"
#include "runtime/manager.h"
#include "runtime/shutdown_meeting_map_key.h"
#include "support/fake_meeting_app.h"
#include "support/held_meeting_object.h"
#include "support/internal_error_matchers.h"
#include "support/recording_jexo_app.h"
#include "support/recording_memory_store.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using testing::FakeMeetingApp;
using ::testing::Not;
using testing::RecordingJexoApp;
using testing::RecordingMemoryStore;
using ::testing::ThrowsMessage;
using testing_util::ThrowsInternalError;
using Bytes = std::vector<uint8_t>;

// The expected log text shows "uuid-", the first five characters of the uuid here, and not the
// meeting id. Changing this uuid therefore changes the expected strings below.
const MeetingDesc kDesc{"meeting-1", "uuid-12345", MeetingType::GREENROOM};
// kMe and kOther differ in user id, number, device and name, so two keys built with the same kDesc
// still stand for two instances in one meeting.
const MeetingParticipant kMe{MeetingUserID{1, 2}, 7, "hw-me", ParticipantProfile{"me", 0}};
const MeetingParticipant kOther{MeetingUserID{3, 4}, 8, "hw-other", ParticipantProfile{"o", 0}};

TEST(JexoAppEventTest, BaseEventNamesWhatASubclassLeftOut) {
  JexoAppEvent bare;
  EXPECT_THAT([&] { bare.Pump(); },
              ThrowsMessage<std::runtime_error>("JexoAppEvent::Pump not implemented"));
  EXPECT_THAT([&] { bare.GetType(); },
              ThrowsMessage<std::runtime_error>("JexoAppEvent::GetType not implemented"));
  // The message names GetType because the base Printf calls it to start its line, and the
  // exception passes through unchanged.
  EXPECT_THAT([&] { bare.Printf(); },
              ThrowsMessage<std::runtime_error>("JexoAppEvent::GetType not implemented"));
  // Unlike the members above, ShutdownMeeting has a working default: it answers false even with
  // the all-instances flag set, so an event that doesn't override it stays queued.
  EXPECT_FALSE(bare.ShutdownMeeting(ShutdownMeetingMapKey(kDesc, kMe), true));
}

// Every kind of event: its name, its log line, and whether a meeting shutdown
// stops it. Its own instance's shutdown stops every event of a meeting; the
// shutdown of every instance at once stops only the reads a worker waits on.
TEST(JexoAppEventTest, EveryEventNamesItselfAndStopsAsItsKindDoes) {
  // These fakes are declared ahead of the table because the events are given their raw addresses.
  // No event is pumped here, so the fakes only have to exist.
  FakeMeetingApp app;
  RecordingJexoApp host;
  RecordingMemoryStore store;
  const ShutdownMeetingMapKey mine(kDesc, kMe);
  const ShutdownMeetingMapKey theirs(kDesc, kOther);
  const std::string brief = "mid:uuid- typ: greenroom";
  ParticipantInfo info;
  // The two flags are the expected answers to ShutdownMeeting: the first for the event's own key
  // with false, the second for a call with true. The memory store read built with std::nullopt
  // shows why both are needed: with no key it can't match an instance, yet it still stops when all
  // do.
  const struct {
    std::shared_ptr<JexoAppEvent> event;
    std::string type;
    std::string detail;
    bool stops_for_its_instance;
    bool stops_for_all;
  } kCases[] = {
      {std::make_shared<OnParticipantInfoChangedEvent>(&app, mine, info),
       "OnParticipantInfoChangedEvent", brief, true, false},
      {std::make_shared<OnMeetingLockChangedEvent>(&app, mine, true), "OnMeetingLockChangedEvent",
       brief, true, false},
      {std::make_shared<OnMeetingAbortedEvent>(&app, mine, "the reason"), "OnMeetingAbortedEvent",
       brief, true, false},
      {std::make_shared<OnParticipantRejectedEvent>(&app, mine, kOther),
       "OnParticipantRejectedEvent", brief + ": " + kOther.printf_short(), true, false},
      {std::make_shared<OnInitUserPersistentAuthExEvent>(
           &host, UserID("user-1"), "hw-1", "secret-token", "https://ks.example", true, ""),
       "OnInitUserPersistentAuthExEvent", "user-1, hw-1", false, false},
      {std::make_shared<MemoryStoreSetEvent>(&store, "store-key", Bytes{0xEE}),
       "MemoryStoreSetEvent", "store-key", false, false},
      {std::make_shared<MemoryStoreDeleteEvent>(&store, "store-key"), "MemoryStoreDeleteEvent",
       "store-key", false, false},
      {std::make_shared<MemoryStoreGetEvent>(&store, "store-key", mine), "MemoryStoreGetEvent",
       "store-key", true, true},
      {std::make_shared<MemoryStoreGetEvent>(&store, "store-key", std::nullopt),
       "MemoryStoreGetEvent", "store-key", false, true},
      {std::make_shared<SetMeetingValueEvent>(&app, mine, "value-key", Bytes{1, 0xEE}, Bytes{}),
       "SetMeetingValueEvent", brief + ": value-key", true, false},
      {std::make_shared<DeleteMeetingValueEvent>(&app, mine, "value-key"),
       "DeleteMeetingValueEvent", brief + ": value-key", true, false},
      {std::make_shared<DeleteMeetingValuesEvent>(&app, mine,
                                                  std::vector<std::string>{"a", "b", "c"}),
       "DeleteMeetingValuesEvent", brief + ": 3 key(s)", true, false},
      {std::make_shared<GetMeetingValuesEvent>(&app, mine, std::vector<std::string>{"a", "b"}),
       "GetMeetingValuesEvent", brief + ": 2 key(s)", true, true},
      {std::make_shared<GetParticipantRolesEvent>(&app, mine, kOther), "GetParticipantRolesEvent",
       brief + ": " + kOther.printf_short(), true, true},
  };
  // The calls are ordered so that an event gets at most one true answer, and gets it last. A stop
  // can therefore not influence a later check on the same event.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(c.event->GetType(), c.type);
    EXPECT_EQ(c.event->Printf(), c.type + ": " + c.detail);
    // The sign-in event is built with this token, but its log line may carry just the user and the
    // device.
    EXPECT_THAT(c.event->Printf(), Not(::testing::HasSubstr("secret-token")));
    EXPECT_FALSE(c.event->ShutdownMeeting(theirs, false));
    // An event that would stop here is not asked, which leaves it unstopped for the check with its
    // own key.
    if (!c.stops_for_all) {
      EXPECT_FALSE(c.event->ShutdownMeeting(theirs, true));
    }
    EXPECT_EQ(c.event->ShutdownMeeting(mine, false), c.stops_for_its_instance);
    if (!c.stops_for_its_instance) {
      EXPECT_EQ(c.event->ShutdownMeeting(mine, true), c.stops_for_all);
    }
  }
}

// The combine step and the layout of the value, computed here on their own.
std::uint64_t CombineForTest(std::uint64_t seed, std::uint64_t value) {
  const std::uint64_t m = 0xc6a4a7935bd1e995ULL;
  std::uint64_t k = value * m;
  // The shift brings the top 17 bits down onto the low ones before the second multiplication,
  // which by itself carries changes only upwards.
  k = (k ^ (k >> 47)) * m;
  // The addition keeps zero input from giving zero: seed 0 and value 0 yield 0xe6546b64. Products
  // and sums wrap at 64 bits, which is part of the result.
  return ((seed ^ k) * m) + 0xe6546b64ULL;
}

// Folds the bytes in from left to right, so their order counts. No bytes give 0, while a single
// zero byte gives 0xe6546b64. The element type is unsigned: 0x80 enters as 128, where a
// sign-extended char would enter as a huge value.
std::uint64_t ByteRangeHashForTest(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t seed = 0;
  for (std::uint8_t b : bytes) seed = CombineForTest(seed, b);
  return seed;
}

TEST(ShutdownMeetingMapKeyHashTest, MatchesTheHashComputedByHand) {
  // Bytes above 0x7F expose sign extension, and the 0x00 in the middle exposes code that stops at
  // a terminator.
  const std::vector<std::uint8_t> uuid_bytes = {'u', 0x80, 0xFF, 0x00, 0x7F, 0xC3};
  const std::vector<std::uint8_t> user_bytes = {0x00, 0x80, 0xFE, 0x01};
  // The iterator pair keeps all six bytes. Built from a char pointer, the string would end after
  // the third.
  const MeetingDesc desc{"meeting-id", std::string(uuid_bytes.begin(), uuid_bytes.end()),
                         MeetingType::BOROOM};
  // The number has its highest and lowest bits set, so cutting it to 32 bits would leave 1 and
  // change the hash.
  const MeetingParticipant participant{MeetingUserID(user_bytes), 0x8000000000000001ULL, "hw-x",
                                       ParticipantProfile{"x", 0}};
  const std::uint64_t a = ByteRangeHashForTest(uuid_bytes);
  // The participant is hashed on its own first, user id and then number, and that result enters
  // the outer hash as one value after the uuid. Combining is not symmetric, so swapping either
  // pair gives another hash.
  const std::uint64_t m =
      CombineForTest(CombineForTest(0, ByteRangeHashForTest(user_bytes)), 0x8000000000000001ULL);
  const std::uint64_t expected = CombineForTest(CombineForTest(0, a), m);

  const std::hash<ShutdownMeetingMapKey> hash;
  EXPECT_EQ(hash(ShutdownMeetingMapKey(desc, participant)), expected);
  // An empty uuid and an empty user id both contribute 0, as does the default number, but the
  // nesting stays: two combines for the participant, two for the key.
  EXPECT_EQ(hash(ShutdownMeetingMapKey(MeetingDesc{}, MeetingParticipant())),
            CombineForTest(CombineForTest(0, 0), CombineForTest(CombineForTest(0, 0), 0)));

  // The meeting id, the type, the device and the profile stay out of it.
  MeetingDesc other_id_and_type = desc;
  other_id_and_type.meeting_id = "another-id";
  other_id_and_type.type = MeetingType::MASTER;
  MeetingParticipant other_device = participant;
  other_device.hardware_id = "hw-y";
  other_device.profile.user_name = "y";
  EXPECT_EQ(hash(ShutdownMeetingMapKey(other_id_and_type, other_device)), expected);
}

// A host event whose delivery the test observes; it can act while being
// delivered, as a host callback that calls back into the library does.
class NumberedEvent : public JexoAppEvent {
 public:
  NumberedEvent(std::vector<std::pair<int, int>>* delivered, int thread, int number,
                std::function<void()> while_delivered = {})
      : delivered_(delivered),
        thread_(thread),
        number_(number),
        while_delivered_(std::move(while_delivered)) {}
  void Pump() override {
    // Recorded before the callback runs, so an event whose callback throws still counts as
    // delivered.
    delivered_->emplace_back(thread_, number_);
    // The check is needed because calling an empty std::function throws std::bad_function_call.
    if (while_delivered_) while_delivered_();
  }
  std::string GetType() const override { return "NumberedEvent"; }

 private:
  std::vector<std::pair<int, int>>* delivered_;
  // A label chosen by the test, not the id of the running thread.
  int thread_;
  int number_;
  std::function<void()> while_delivered_;
};

class JexoAppAdapterQueueTest : public ::testing::Test {
 protected:
  std::shared_ptr<JexoAppEvent> Numbered(int thread, int number,
                                         std::function<void()> while_delivered = {}) {
    return std::make_shared<NumberedEvent>(&delivered_, thread, number, std::move(while_delivered));
  }

  RecordingJexoApp host_;
  Manager manager_{&host_, nullptr};
  RecordingMemoryStore store_;
  // Takes the addresses of the three members above, so it has to stay below them: members are
  // constructed in declaration order and destroyed in reverse.
  JexoAppAdapter adapter_{&host_, &store_, &manager_};
  FakeMeetingApp app_;
  testing::HeldMeetingObject held_app_{manager_, app_};
  std::shared_ptr<Context> main_ = Context::NewMainThreadContext(Context::JB_MEETING);
  // The context passed in, not the calling thread, decides between an immediate call and the
  // queue: the tests below use worker_ from the test's own thread.
  std::shared_ptr<Context> worker_ = Context::NewWorkerThreadContext(Context::JB_MEETING);
  // Written only by Pump, on the test's thread.
  std::vector<std::pair<int, int>> delivered_;
};

// Threads queue while the main thread pumps: each thread's events arrive in
// the order that thread queued them, and every event exactly once.
TEST_F(JexoAppAdapterQueueTest, EventsFromSeveralThreadsArriveOnceEachInTheirThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([this, t] {
      for (int n = 0; n < kEach; ++n) adapter_.addEvent(Numbered(t, n));
    });
  }
  // Pumps until at least 800 of the 1600 events have arrived, so that draining overlaps with
  // queueing instead of starting after it.
  while (delivered_.size() < static_cast<size_t>(kThreads * kEach / 2)) {
    adapter_.Pump(main_);
    std::this_thread::yield();
  }
  // Joining before the last Pump means nothing can be queued after it, which makes the exact count
  // below valid.
  for (auto& thread : threads) thread.join();
  adapter_.Pump(main_);

  ASSERT_EQ(delivered_.size(), static_cast<size_t>(kThreads * kEach));
  // Holds the number expected next from each thread. A lost, repeated or swapped event shows up as
  // the first mismatch; together with the total of 1600, this proves 400 from each.
  std::vector<int> next(kThreads, 0);
  for (const auto& [thread, number] : delivered_) {
    ASSERT_EQ(number, next[thread]) << "thread " << thread;
    ++next[thread];
  }
}

// The events after the one whose host callback threw are not lost: they come
// first on the next Pump, ahead of what was queued while or after the
// failing Pump ran.
TEST_F(JexoAppAdapterQueueTest, ThrowingCallbackLeavesTheRestOfItsBatchForTheNextPump) {
  adapter_.addEvent(Numbered(0, 1));
  adapter_.addEvent(Numbered(0, 2, [this] {
    // The join returns only if addEvent can finish while Pump is delivering. A queue lock held
    // across the callback would hang the test here.
    std::thread([this] { adapter_.addEvent(Numbered(1, 5)); }).join();
    throw std::runtime_error("host callback failed");
  }));
  adapter_.addEvent(Numbered(0, 3));
  adapter_.addEvent(Numbered(0, 4));

  EXPECT_THAT([&] { adapter_.Pump(main_); },
              ThrowsMessage<std::runtime_error>("host callback failed"));
  // The failing event is not retried: 2 was delivered, and just 3 and 4 remain of its batch.
  EXPECT_THAT(delivered_, ElementsAre(std::pair(0, 1), std::pair(0, 2)));
  adapter_.addEvent(Numbered(1, 6));

  delivered_.clear();
  adapter_.Pump(main_);
  // 3 and 4 go ahead of 5, which was queued during the failing Pump, and of 6, which was queued
  // after it.
  EXPECT_THAT(delivered_,
              ElementsAre(std::pair(0, 3), std::pair(0, 4), std::pair(1, 5), std::pair(1, 6)));
  delivered_.clear();
  // A further Pump finds nothing, so the events carried over were not also left in the queue.
  adapter_.Pump(main_);
  EXPECT_TRUE(delivered_.empty());
}

// On the main thread the host hears at once; from a worker at the next
// Heartbeat. The plain form carries an empty error text.
TEST_F(JexoAppAdapterQueueTest, UserInitAnswerIsCalledAtOnceOnTheMainThreadElseQueued) {
  adapter_.OnInitUserPersistentAuthEx(main_, UserID("user-1"), "hw-1", "token-1",
                                      "https://ks.example", false, "sign-in failed");
  ASSERT_EQ(host_.InitAnswers().size(), 1u);
  const auto first = host_.InitAnswers()[0];
  EXPECT_EQ(first.user, UserID("user-1"));
  EXPECT_EQ(first.hardware_id, "hw-1");
  EXPECT_EQ(first.access_token, "token-1");
  EXPECT_EQ(first.key_server_address, "https://ks.example");
  EXPECT_FALSE(first.success);
  EXPECT_EQ(first.error, "sign-in failed");

  adapter_.OnInitUserPersistentAuth(worker_, UserID("user-2"), "hw-2", "token-2",
                                    "https://ks.example", true);
  // Still one answer: the worker's call has returned, but the host hasn't heard of it yet.
  EXPECT_EQ(host_.InitAnswers().size(), 1u);
  adapter_.Pump(main_);
  ASSERT_EQ(host_.InitAnswers().size(), 2u);
  const auto second = host_.InitAnswers()[1];
  EXPECT_EQ(second.user, UserID("user-2"));
  EXPECT_EQ(second.access_token, "token-2");
  EXPECT_TRUE(second.success);
  EXPECT_EQ(second.error, "");
}

TEST_F(JexoAppAdapterQueueTest, UserInitAnswerWithoutAnAppIsAClearError) {
  // The adapter accepts a null app when built. The error comes with the first answer to deliver,
  // and on the main thread it reaches the caller directly.
  JexoAppAdapter no_app(nullptr, &store_, &manager_);
  EXPECT_THAT(
      [&] { no_app.OnInitUserPersistentAuthEx(main_, UserID("u"), "hw", "t", "ks", true, ""); },
      ThrowsInternalError<InternalError>(1, 0, "OnInitUserPersistentAuthExEvent: no app"));
}

// A shutdown of the whole adapter stops no notice: every one stays queued in
// order, is logged as preserved, and reaches the host on the next Pump.
TEST_F(JexoAppAdapterQueueTest, AdapterShutdownKeepsEveryNoticeQueued) {
  // Queues ten events: seven for the meeting, two for the memory store and one sign-in answer.
  // None is a read that a worker waits on, the kind an all-instances shutdown would stop.
  adapter_.OnParticipantInfoChanged(worker_, &app_, kDesc, kMe, ParticipantInfo{});
  adapter_.OnMeetingLockChanged(worker_, &app_, kDesc, kMe, true);
  adapter_.OnMeetingAborted(worker_, &app_, kDesc, kMe, "reason");
  adapter_.OnParticipantRejected(worker_, &app_, kDesc, kMe, kOther);
  adapter_.SetMeetingValue(worker_, &app_, kDesc, kMe, "k", Bytes{1}, Bytes{});
  adapter_.DeleteMeetingValue(worker_, &app_, kDesc, kMe, "k");
  adapter_.DeleteMeetingValues(worker_, &app_, kDesc, kMe, {"k"});
  adapter_.MemoryStoreSet(worker_, "m", Bytes{2});
  adapter_.MemoryStoreDelete(worker_, "m");
  adapter_.OnInitUserPersistentAuthEx(worker_, UserID("u"), "hw", "secret-token", "ks", true, "");

  adapter_.Shutdown(main_);
  std::vector<std::string> lines;
  for (const auto& line : host_.Logs()) lines.push_back(line.line);
  // One header line and ten for the preserved events. This must be an ASSERT because the lines are
  // indexed next.
  ASSERT_EQ(lines.size(), 11u);
  // The text shows that shutting down the adapter runs through ShutdownMeeting, here with
  // "dummymeeting" as the meeting, and that the count is taken with all ten events queued.
  EXPECT_EQ(lines[0],
            "JexoAppAdapter::ShutdownMeeting: shutting down meeting: mid:dummymeeting typ: master "
            "events: 10");
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i],
                ::testing::StartsWith("JexoAppAdapter::ShutdownMeeting: preserving task "));
    EXPECT_THAT(lines[i], Not(::testing::HasSubstr("secret-token")));
  }

  // Pump still delivers after Shutdown. The app and the store keep separate logs, so order is
  // checked within each of them and not between the two.
  adapter_.Pump(main_);
  EXPECT_THAT(app_.log().Ops(),
              ElementsAre("OnParticipantInfoChanged", "OnMeetingLockChanged", "OnMeetingAborted",
                          "OnParticipantRejected", "SetMeetingValue", "DeleteMeetingValue",
                          "DeleteMeetingValues"));
  EXPECT_THAT(store_.log().Ops(), ElementsAre("SetMemoryKV", "DeleteMemoryKV"));
  EXPECT_EQ(host_.InitAnswers().size(), 1u);
}

}  // namespace
}  // namespace jexobase
