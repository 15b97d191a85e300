// The shared fakes of client/test/support behave as the host they stand for.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "core/clock.h"
#include "core/host_wait_check.h"
#include "core/worker_only_mutex.h"
#include "support/call_log.h"
#include "support/check_failure.h"
#include "support/clock_waiting_work.h"
#include "support/fake_meeting_app.h"
#include "support/heartbeat_pump.h"
#include "support/in_memory_secret_store.h"
#include "support/manual_clock.h"
#include "support/recording_jexo_app.h"
#include "support/recording_jexo_app_service.h"
#include "support/recording_jxmail_app.h"
#include "support/recording_memory_store.h"
#include "support/recording_voicemail_app.h"
#include "support/thread_count.h"
#include "support/thread_states.h"

namespace jexobase {
namespace {

using api_test::Participant;
using api_test::ThrownText;
using testing::FakeMeetingApp;
using testing::InMemorySecretStore;
using testing::ManualClock;
using testing::ThreadCount;

TEST(FakeMeetingAppTest, BoardServesPostsThroughTheDefaultsAndFiltersReads) {
  FakeMeetingApp app;
  IBulletinBoard& board = app;
  auto const alice = Participant(1, 1, "a");
  auto const bob = Participant(2, 1, "b");
  board.PostPKP(alice, {1});
  board.PostPKP(bob, {2});
  board.PostIST(alice, {3});
  board.PostToUser(BulletinBoardItem(alice, "mk", {4}), bob);

  auto payloads = [](std::vector<BulletinBoardItem> const& items) {
    std::vector<std::uint8_t> out;
    for (auto const& i : items) out.insert(out.end(), i.payload.begin(), i.payload.end());
    return out;
  };
  std::string const pkp = "pkp";
  EXPECT_EQ(payloads(board.GetFromBoard({})), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(payloads(board.GetFromBoard({&pkp, nullptr})), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(payloads(board.GetFromBoard({nullptr, &alice})), (std::vector<std::uint8_t>{1, 3}));
  EXPECT_EQ(payloads(board.GetFromBoard({&pkp, &bob})), (std::vector<std::uint8_t>{2}));
  ASSERT_EQ(app.DirectPosts().size(), 1u);
  EXPECT_EQ(app.DirectPosts()[0].target, bob);
  EXPECT_EQ(app.log().Count("PostToBoard"), 3u);
}

TEST(FakeMeetingAppTest, MeetingValuesAndRoles) {
  FakeMeetingApp app;
  IJexoMeetingApp& host = app;
  host.SetMeetingValue("a", {1});
  host.SetMeetingValue("b", {1});
  host.SetMeetingValue("b", {2}, {1});
  EXPECT_EQ(host.GetMeetingValues({"b", "missing", "a"}),
            (std::vector<std::vector<std::uint8_t>>{{2}, {}, {1}}));
  host.DeleteMeetingValues({"a"});
  EXPECT_FALSE(app.Value("a").has_value());
  EXPECT_EQ(app.log().Last("SetMeetingValueIfPrevious")->As<std::vector<std::uint8_t>>(),
            std::vector<std::uint8_t>{1});

  auto carol = Participant(3, 9);
  EXPECT_TRUE(host.GetParticipantRoles(carol).IsUnknown());
  ParticipantRoles roles;
  roles.SetHost();
  app.SetRoles(carol, roles);
  carol.profile.user_name = "renamed";
  EXPECT_TRUE(host.GetParticipantRoles(carol).IsHost());
}

TEST(InMemorySecretStoreTest, StoresAndFailsOnRequest) {
  InMemorySecretStore store;
  std::vector<std::uint8_t> value{9};
  EXPECT_TRUE(store.Get("absent", &value));
  EXPECT_TRUE(value.empty());
  store.Set("k", {1, 2});
  EXPECT_TRUE(store.Get("k", &value));
  EXPECT_EQ(value, (std::vector<std::uint8_t>{1, 2}));

  store.set_fail_mode(InMemorySecretStore::FailMode::kReadsFail);
  value = {7};
  EXPECT_FALSE(store.Get("k", &value));
  EXPECT_EQ(value, std::vector<std::uint8_t>{7});
  store.Set("k2", {3});
  EXPECT_EQ(store.Value("k2"), std::vector<std::uint8_t>{3});

  store.set_fail_mode(InMemorySecretStore::FailMode::kThrows);
  EXPECT_EQ(ThrownText([&] { store.Delete("k"); }), "secret store unavailable");
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.calls(), 6u);
}

// A thread's join returns while the kernel still lists the thread, a few
// times in a thousand on an idle machine and far more often on a loaded one:
// a count taken right after a join (the first count's own warm-up thread's
// among them) counts no thread that has begun to end. A thread another row
// left ending may end meanwhile; none starts.
TEST(ThreadCountTest, AThreadJustJoinedIsNotCounted) {
  std::size_t before = ThreadCount();
  for (int join = 0; join < 3000; ++join) {
    std::thread([] {}).join();
    const std::size_t now = ThreadCount();
    ASSERT_LE(now, before) << "a joined thread counted after " << join << " joins";
    before = now;
  }
}

TEST(ManualClockTest, TimedWaitEndsOnlyWhenTheClockPassesTheDeadline) {
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
  bool waited = true;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mutex);
    waited = clock.cond_wait_for(&cv, lock, std::chrono::seconds(5), [&] { return ready; });
  });
  while (clock.waiters() == 0) std::this_thread::yield();
  clock.Advance(std::chrono::seconds(4));
  EXPECT_EQ(clock.waiters(), 1);
  clock.Advance(std::chrono::seconds(1));
  waiter.join();
  EXPECT_FALSE(waited);
  EXPECT_EQ(clock.UTCnow(), ManualClock::kDefaultStart + 5'000'000'000LL);
}

// A wait for a duration runs on the monotonic scale, as the system clock's
// does: a step of the civil clock, either way, neither ends it nor puts it
// off.
TEST(ManualClockTest, AStepOfTheCivilClockMovesNoWaitForADuration) {
  for (const std::chrono::hours step : {std::chrono::hours(-1), std::chrono::hours(1)}) {
    SCOPED_TRACE(step.count());
    ManualClock clock;
    std::mutex mutex;
    std::condition_variable cv;
    bool waited = true;
    std::thread waiter([&] {
      std::unique_lock<std::mutex> lock(mutex);
      waited = clock.cond_wait_for(&cv, lock, std::chrono::seconds(5), [] { return false; });
    });
    while (clock.waiters() == 0) std::this_thread::yield();
    clock.StepCivilTime(step);
    clock.Advance(std::chrono::seconds(4));
    EXPECT_EQ(clock.waiters(), 1) << "ended early";
    clock.Advance(std::chrono::seconds(1));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (clock.waiters() != 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    EXPECT_EQ(clock.waiters(), 0) << "put off";
    // A wait put off by the step still ends, so that the row does too.
    clock.Advance(std::chrono::hours(2));
    waiter.join();
    EXPECT_FALSE(waited);
  }
}

TEST(ManualClockTest, TimedWaitEndsWhenThePredicateHolds) {
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
  bool waited = false;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mutex);
    waited = clock.cond_wait_for(&cv, lock, std::chrono::nanoseconds(1), [&] { return ready; });
  });
  while (clock.waiters() == 0) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> lock(mutex);
    ready = true;
  }
  clock.cond_notify_all(&cv);
  waiter.join();
  EXPECT_TRUE(waited);
}

// A waiter sleeps until the clock moves: nothing wakes it meanwhile, so a
// test that waits for every thread to sleep sees it asleep. A move wakes it
// also when its mutex is held at the move, by whoever holds it.
TEST(ManualClockTest, AWaiterSleepsUntilTheClockMovesPastItsDeadline) {
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  bool waited = true;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mutex);
    waited = clock.cond_wait_for(&cv, lock, std::chrono::seconds(5), [] { return false; });
  });
  while (!clock.waiting_on(&cv)) std::this_thread::yield();
  auto const limit = std::chrono::seconds(20);
  EXPECT_TRUE(testing::WaitUntilOtherThreadsAsleep(std::chrono::steady_clock::now() + limit));
  clock.Advance(std::chrono::seconds(4));
  EXPECT_TRUE(testing::WaitUntilOtherThreadsAsleep(std::chrono::steady_clock::now() + limit));
  EXPECT_TRUE(clock.waiting_on(&cv));
  {
    std::lock_guard<std::mutex> held(mutex);
    clock.Advance(std::chrono::seconds(1));
  }
  waiter.join();
  EXPECT_FALSE(waited);
}

// A move reaches a waiter once the waiter has read the time, not once it
// was woken: a waiter held up on its way back from the wait (here, in its
// predicate) is still owed the move, so a test pacing its moves by the
// clock's debts never runs past a waiter that has not looked.
TEST(ManualClockTest, AWokenWaiterIsOwedTheMoveUntilItReadsTheTime) {
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<int> looked{0};
  std::atomic<bool> let_on{false};
  bool waited = true;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mutex);
    waited = clock.cond_wait_for(&cv, lock, std::chrono::seconds(1), [&] {
      // Held up on the first look after the wake.
      if (++looked == 2) {
        while (!let_on) std::this_thread::yield();
      }
      return false;
    });
  });
  while (!clock.waiting_on(&cv)) std::this_thread::yield();
  EXPECT_FALSE(clock.owes_wakes());
  clock.Advance(std::chrono::seconds(1));
  while (looked < 2) std::this_thread::yield();
  EXPECT_TRUE(clock.owes_wakes()) << "a move counted as seen by a waiter that never read the time";
  let_on = true;
  waiter.join();
  EXPECT_FALSE(waited);
}

// Running with the system's time, the clock reads it plus its moves, and a
// wait lasts as long as on the system clock unless a move passes it first.
TEST(ManualClockTest, ARunningClockKeepsTheSystemsTimeAndAMoveEndsAWait) {
  ManualClock clock(ManualClock::kRunsWithTheSystem);
  const std::int64_t system = SystemClock::UTCnowStatic();
  EXPECT_GE(clock.UTCnow(), system);
  EXPECT_LE(clock.UTCnow(), SystemClock::UTCnowStatic());
  clock.Advance(std::chrono::hours(2));
  EXPECT_GE(clock.UTCnow() - system, std::chrono::nanoseconds(std::chrono::hours(2)).count());

  std::mutex mutex;
  std::condition_variable cv;
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_FALSE(clock.cond_wait_for(&cv, lock, std::chrono::milliseconds(1), [] { return false; }))
        << "a short wait ends on real time";
  }
  bool waited = true;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mutex);
    waited = clock.cond_wait_for(&cv, lock, std::chrono::hours(1), [] { return false; });
  });
  while (!clock.waiting_on(&cv)) std::this_thread::yield();
  clock.Advance(std::chrono::hours(1));
  waiter.join();
  EXPECT_FALSE(waited);
}

TEST(HeartbeatPumpTest, PumpsUntilDone) {
  int beats = 0;
  testing::HeartbeatPump pump([&] { ++beats; });
  EXPECT_TRUE(pump.PumpUntil([&] { return beats == 3; }));
  EXPECT_EQ(pump.beats(), 3);
  EXPECT_FALSE(pump.PumpUntil([] { return false; }, std::chrono::milliseconds(20)));
}

// The hosts' time stands still while the work runs; work that waits on it
// fails the row and is then ended by the clock moving on, rather than
// hanging the row.
TEST(HeartbeatPumpTest, RunsWorkWithTheClockStillAndEndsWorkThatWaitsOnIt) {
  testing::ManualClock clock;
  testing::HeartbeatPump pump([] {}, {&clock});
  const std::int64_t start = clock.UTCnow();
  pump.RunWhilePumping([] {});
  EXPECT_EQ(clock.UTCnow(), start);

  testing::ExpectPumpEndsWorkWaitingOn(pump, clock);
}

std::int64_t secondsSince(const testing::ManualClock& clock, std::int64_t start) {
  return (clock.UTCnow() - start) / std::chrono::nanoseconds(std::chrono::seconds(1)).count();
}

// The limit is in the hosts' time: a pump whose condition never holds
// stops once the clocks have moved that far, however long that took.
TEST(HeartbeatPumpTest, PumpsWithTheClocksForTheirLimitAndNoFurther) {
  for (const auto steps :
       {testing::HeartbeatPump::Steps::kPaced, testing::HeartbeatPump::Steps::kSettled}) {
    SCOPED_TRACE(steps == testing::HeartbeatPump::Steps::kPaced ? "paced" : "settled");
    testing::ManualClock hosts;
    testing::ManualClock peer;
    testing::HeartbeatPump pump([] {});
    const std::int64_t start = hosts.UTCnow();
    EXPECT_FALSE(pump.PumpWithClocksUntil([] { return false; }, {&hosts, &peer},
                                          std::chrono::seconds(5), steps));
    EXPECT_EQ(secondsSince(hosts, start), 5);
    EXPECT_EQ(secondsSince(peer, start), 5);
  }
}

// Settled, the hosts' time moves on only once a worker has done what the
// last second woke it for, however long that takes in real time: a worker
// whose every wake-up outlasts a paced step is woken by every second.
TEST(HeartbeatPumpTest, SettledMovesTheClockOnlyOnceTheWorkersAreDone) {
  testing::ManualClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  int woken = 0;
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (!clock.cond_wait_for(&cv, lock, std::chrono::seconds(1), [&] { return stop; })) {
      ++woken;
      // Longer than the real time a paced pump gives a second.
      const auto busy_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
      while (std::chrono::steady_clock::now() < busy_until) {
      }
    }
  });
  const std::int64_t start = clock.UTCnow();
  const auto woken_ten = [&] {
    const std::lock_guard<std::mutex> lock(mutex);
    return woken >= 10;
  };
  EXPECT_TRUE(testing::HeartbeatPump([] {}).PumpWithClocksUntil(woken_ten, {&clock}));
  EXPECT_EQ(secondsSince(clock, start), 10);
  {
    const std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  cv.notify_all();
  worker.join();
}

// A wake-up the clock still owes is work not done: while a waiter's mutex
// is held elsewhere, the clock cannot hand the waiter its wake-up, and the
// hosts' time waits for it rather than running past the waiter, however
// asleep every thread looks meanwhile.
TEST(HeartbeatPumpTest, SettledWaitsForTheWakeUpsTheClockStillOwes) {
  testing::ManualClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<int> woken{0};
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (!clock.cond_wait_for(&cv, lock, std::chrono::seconds(1), [&] { return stop; })) {
      ++woken;
    }
  });
  while (!clock.waiting_on(&cv)) std::this_thread::yield();
  std::atomic<bool> held{false};
  std::thread holder([&] {
    const std::lock_guard<std::mutex> lock(mutex);
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  while (!held) std::this_thread::yield();
  const std::int64_t start = clock.UTCnow();
  EXPECT_TRUE(
      testing::HeartbeatPump([] {}).PumpWithClocksUntil([&] { return woken >= 3; }, {&clock}));
  EXPECT_EQ(secondsSince(clock, start), 3);
  holder.join();
  {
    const std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  cv.notify_all();
  worker.join();
}

TEST(RecordingAppsTest, RecordAnswersWithTheirIdsResultsAndErrors) {
  testing::RecordingJexoApp meeting_app;
  static_cast<IAppCommon&>(meeting_app)
      .OnInitUserPersistentAuth(UserID("u"), "hw", "tok", "ks", true);
  ASSERT_EQ(meeting_app.InitAnswers().size(), 1u);
  EXPECT_EQ(meeting_app.InitAnswers()[0].hardware_id, "hw");
  EXPECT_EQ(meeting_app.InitAnswers()[0].error, "");
  EXPECT_EQ(meeting_app.GetConfigStr(JexoAppConfigStrTyp::CACHE_DIR), ":memory:");

  testing::RecordingJexoAppService service_app;
  IJexoAppService& service = service_app;
  service.OnRevokeDevice("r1", ErrorDesc(20006, "acknowledge"));
  IdentityAndDevices identity;
  identity.seqno = 12;
  service.OnGetIdentityAndDevices("r2", identity);
  service.OnJexobaseLog("hello", LogLevel_Warning);
  EXPECT_EQ(
      service_app.log().Ops(),
      (std::vector<std::string>{"OnRevokeDevice", "OnGetIdentityAndDevices", "OnJexobaseLog"}));
  auto revoke = *service_app.log().Last("OnRevokeDevice");
  EXPECT_EQ(revoke.ids, std::vector<std::string>{"r1"});
  EXPECT_EQ(revoke.error->get_error_code(), 20006);
  EXPECT_EQ(service_app.log().Last("OnGetIdentityAndDevices")->As<IdentityAndDevices>().seqno, 12u);
  EXPECT_EQ(service_app.Logs()[0].level, LogLevel_Warning);

  testing::RecordingJxmailApp mail_app;
  BasicUserDeviceInfo approver;
  approver.name = "phone";
  static_cast<jxmail::IJxmailApp&>(mail_app).OnOpenDecrypterSessionV2(
      "c1", jxmail::OnOpenDecrypterSessionV2Error(ErrorDesc(50001, "approve"), {approver}));
  auto opened = *mail_app.log().Last("OnOpenDecrypterSessionV2");
  EXPECT_EQ(opened.error->get_error_msg(), "approve");
  EXPECT_EQ(opened.As<jxmail::OnOpenDecrypterSessionV2Error>().approvers[0].name, "phone");

  testing::RecordingVoicemailApp voicemail_app;
  static_cast<voicemail::IVoicemailApp&>(voicemail_app).ReadCiphertext("s", "c", 10, 20);
  auto read = *voicemail_app.log().Last("ReadCiphertext");
  EXPECT_EQ(read.ids, (std::vector<std::string>{"s", "c"}));
  EXPECT_EQ(read.As<testing::CiphertextRequest>().length, 20u);
}

// The text of every held-mutex failure.
constexpr const char* kHeldMutex = "the host's thread could wait on a held mutex";

// The host apps fail a callback that arrives with a library mutex held (a
// worker-only one aside); the logs of the library's own parts do not.
TEST(HostAppCallbackCheckTest, ACallbackMadeWithALibraryMutexHeldIsReported) {
  if (!HostWaitCheckEnabled()) GTEST_SKIP() << "this build counts no mutexes";
  std::mutex plain;
  WorkerOnlyMutex worker_only;
  testing::RecordingJexoApp app;
  testing::RecordingMemoryStore memory;
  InMemorySecretStore secrets;
  FakeMeetingApp meeting_app;
  testing::CallLog library_part;
  struct Case {
    const char* name;
    std::function<void()> callback;
    bool held;  // under `plain`; otherwise under `worker_only`
    bool reported;
  };
  const std::vector<Case> cases = {
      {"log line", [&] { app.OnJexobaseLog("line", LogLevel_Info); }, true, true},
      {"log line, worker-only mutex", [&] { app.OnJexobaseLog("line", LogLevel_Info); }, false,
       false},
      {"secret-store read", [&] { (void)secrets.Get("k", nullptr); }, true, true},
      {"memory-store write", [&] { memory.SetMemoryKV("k", {1}); }, true, true},
      {"meeting value", [&] { meeting_app.SetMeetingValue("k", {1}); }, true, true},
      {"a library part's log",
       [&] {
         library_part.Add({"Load", {}, std::nullopt, {}});
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::KeptCheckFailures reports(kHeldMutex);
    if (c.held) {
      const std::lock_guard<std::mutex> lock(plain);
      c.callback();
    } else {
      const std::lock_guard<WorkerOnlyMutex> lock(worker_only);
      c.callback();
    }
    EXPECT_EQ(reports.failures().size(), c.reported ? 1u : 0u);
  }
  // Nothing held: nothing reported.
  const testing::KeptCheckFailures reports(kHeldMutex);
  app.OnJexobaseLog("line", LogLevel_Info);
  EXPECT_TRUE(reports.failures().empty());
}

}  // namespace
}  // namespace jexobase
