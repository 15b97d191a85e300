// A sign-out's deletions of the device's records when the host shuts the
// service's queue down before a Heartbeat ran them, and its notice to the
// host waiting behind them: the records go with the queue's end and the host
// hears of the sign-out then; when the owner's Uninit cuts the host off
// before a deletion could run, the host is told the sign-out failed, never
// that it is done.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/jexo_app_manager_shutdown_exception.h"
#include "core/library_thread.h"
#include "core/protocol_constants.h"
#include "devicekeys/unconfirmed_device_posts.h"
#include "runtime/db_test_support.h"
#include "runtime/manager.h"
#include "runtime/manager_secret_store_wrapper.h"
#include "runtime/secret_store_tasks.h"
#include "runtime/taken_back_hook.h"
#include "service/service_tasks.h"
#include "support/device_key_service_run.h"
#include "support/fake_key_server.h"
#include "support/heartbeat_pump.h"
#include "support/in_memory_secret_store.h"
#include "support/key_server_test_env.h"
#include "support/thread_count.h"
#include "util/secret_store_keys.h"

namespace jexobase {
namespace {

using testing::DeviceKeyServiceRun;

const std::string kUid = "u1";
// A record another host object of the process writes meanwhile.
const std::string kOtherRecord = "other-object-record";
// A record the service deletes through the posts of a second process.
const std::string kSecondRecord = "second-process-record";

// When the run on another host thread that held the deletions back ends
// and takes them back.
enum class TakenBack {
  // None was held back: they were queued when the host shut the queue down.
  kNotHeldBack,
  kBeforeShutdown,
  // Inside Shutdown's wait for the tasks set aside.
  kDuringTheFlush,
  // Past that wait: the holder's take-back deletes them then.
  kAfterTheFlush,
  // Past the owner's Uninit: they were dropped there.
  kAfterDropSetAside,
  // The host shut the queue down from inside the holder's run, which the
  // flush cannot wait for, and the owner's Uninit lands while the holder
  // has them in hand again, before it ends them: it ends them once that
  // Uninit waits for it, with Shutdown's bound still left...
  kInHandEndingInsideUninitsWait,
  // ...or, taken back once Shutdown's wait ran out, never within that wait.
  kInHandPastUninitsWait,
  // As kInHandPastUninitsWait, the holder never ending it before that
  // Uninit returned: Shutdown's wait was all the time the host's other
  // threads get, and it is over.
  kInHandOnceShutdownsDeadlinePassed,
  // As kInHandOnceShutdownsDeadlinePassed, while a second holder, another
  // process's, has a deletion of the service's queue in hand and never ends
  // it before that Uninit returned.
  kInHandBesideASecondHolderPastUninitsWait,
  // As kInHandEndingInsideUninitsWait, while another host object of the
  // process begins a run of its own just before the holder ends them: they
  // are held back behind that run once more.
  kInHandHeldBackAgainAsUninitWaits,
  // The holder ends them, but the host's store is still inside deleting the
  // last one when that Uninit's wait ends, and finishes only after it.
  kDeletingPastUninitsWait,
};

struct SignOutAtShutdown {
  const char* name;
  TakenBack taken_back;
  // The owner's Uninit (DropSetAside, then the cut-off) follows, once the
  // take-back ended unless it lands on it (kAfterDropSetAside, kInHand...).
  bool uninit;
  // That Uninit runs on one of the library's own threads (a take-down the
  // reaper carries out), which calls the host nowhere: what it leaves the
  // host to hear reaches it on the host's next call, the cut-off.
  bool uninit_on_library_thread;
  // The records go and the host hears "signed out"; else the records stay
  // and the host hears the sign-out failed.
  bool signed_out;
  // The host's store refuses to delete the device's record when the
  // take-back ends the deletions.
  bool store_refuses = false;
};

std::ostream& operator<<(std::ostream& out, const SignOutAtShutdown& row) {
  return out << row.name;
}

// One service run signing out as the host shuts its queue down, with the
// host's store and another host object of the process, each of its own.
class SignOutRound {
 public:
  // Plays `row` through and checks what the host heard and what is stored.
  void Play(const SignOutAtShutdown& row);

 private:
  static std::shared_ptr<Context> hostCtx() {
    return Context::NewMainThreadContext(Context::JB_SERVICE);
  }
  // The records the sign-out deletes that the run's first key stored.
  std::vector<std::string> storedRecords() {
    const InitUserPersistentAuthOptions defaults;
    std::vector<std::string> stored;
    for (const std::string& name :
         {getSecretStoreKeyForDeviceKey(UserID(kUid), kFixedPhase2HardwareID, defaults),
          getSecretStoreKeyForDeviceKey(UserID(kUid), testing::KeyServerTestEnv::kHardwareID,
                                        defaults),
          getSecretStoreKeyForIdpDetails(UserID(kUid), testing::KeyServerTestEnv::kHardwareID)}) {
      const std::string key = get_ss_key_with_prefix(name, run.env.client().IsDev());
      if (host_store.Value(key)) stored.push_back(key);
    }
    return stored;
  }
  // Writes kOtherRecord through `posts` on `queue`'s host thread, which
  // stays inside that write, in `store`, until `released`, then does
  // `before_its_end` there: its run holds back every task of the posts'
  // process that comes to run meanwhile.
  static std::future<void> holdInsideAWrite(testing::InMemorySecretStore& store, Manager& queue,
                                            UnconfirmedDevicePosts& posts,
                                            std::shared_future<void> released,
                                            std::function<void()> before_its_end = {}) {
    std::promise<void> inside;
    store.DuringSetOf(kOtherRecord, [&inside, released, before_its_end] {
      inside.set_value();
      released.wait();
      if (before_its_end) before_its_end();
    });
    posts.Queue(Context::NewWorkerThreadContext(Context::JB_SERVICE), queue, kOtherRecord,
                std::make_unique<SecretStoreSetTask>(kOtherRecord, std::vector<uint8_t>{1}),
                nullptr);
    std::future<void> host =
        std::async(std::launch::async, [&queue] { queue.ExecuteQueue(hostCtx(), false); });
    inside.get_future().wait();
    return host;
  }
  // Whether the service's queue refuses work now (its Shutdown has begun).
  bool queueRefuses() {
    try {
      run.user.manager.PushTask(Context::NewWorkerThreadContext(Context::JB_SERVICE),
                                std::make_unique<SecretStoreDeleteTask>("probe"));
      return false;
    } catch (const JexoAppManagerShutdownException&) {
      return true;
    }
  }

  testing::FakeKeyServer server;
  testing::InMemorySecretStore host_store;
  testing::TempDir dir;
  ProcessDevicePosts process;
  DeviceKeyServiceRun run{kUid, server, host_store, dir.str(), process};
  // Another host object of the process, with a queue and a host thread of
  // its own.
  Manager other_queue{&run.user.app, &host_store};
  UnconfirmedDevicePosts other_posts{process};
  // A third host object of the process, whose run begins while the holder
  // ends what it took back.
  Manager late_queue{&run.user.app, &host_store};
  // A host object of a second process, with a store, a queue and a host
  // thread of its own.
  testing::InMemorySecretStore second_store;
  ProcessDevicePosts second_process;
  Manager second_queue{&run.user.app, &second_store};
  UnconfirmedDevicePosts second_posts{second_process};
};

void SignOutRound::Play(const SignOutAtShutdown& row) {
  run.Ensure();
  ASSERT_FALSE(storedRecords().empty());

  const bool held_back = row.taken_back != TakenBack::kNotHeldBack;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The host shuts the service's queue down from inside the holder's run,
  // which the flush cannot wait for: the flush ends at once, and Uninit
  // comes with all of Shutdown's bound still left to wait in.
  const bool shut_down_by_holder = row.taken_back == TakenBack::kInHandEndingInsideUninitsWait ||
                                   row.taken_back == TakenBack::kInHandHeldBackAgainAsUninitWaits;
  std::promise<void> shut_down;
  std::future<void> shutdown = shut_down.get_future();
  std::optional<std::future<void>> other_host;
  if (held_back) {
    other_host = holdInsideAWrite(host_store, other_queue, other_posts, released, [&] {
      if (!shut_down_by_holder) return;
      run.user.manager.Shutdown(run.main_ctx);
      shut_down.set_value();
    });
  }
  const bool second_holder = row.taken_back == TakenBack::kInHandBesideASecondHolderPastUninitsWait;
  std::promise<void> second_release;
  std::optional<std::future<void>> second_host;
  if (second_holder) {
    second_host = holdInsideAWrite(second_store, second_queue, second_posts,
                                   second_release.get_future().share());
    second_posts.Queue(Context::NewWorkerThreadContext(Context::JB_SERVICE), run.user.manager,
                       kSecondRecord, std::make_unique<SecretStoreDeleteTask>(kSecondRecord),
                       nullptr);
  }
  // The service's sign-out, on a thread of its own: it waits for nothing,
  // and its notice to the host waits behind the deletions.
  const std::shared_ptr<AwaitedDeletions> deletions =
      run.poster.ClearDeviceKeyLocal(run.user.ctx, run.provider);
  ASSERT_EQ(deletions->Behind(std::make_unique<OnLogoutAndDeprovisionTask>(
                UserID(kUid), testing::KeyServerTestEnv::kHardwareID, deletions)),
            nullptr);
  if (held_back) {
    run.user.manager.ExecuteQueue(run.main_ctx, false);
    ASSERT_GT(process.TasksHeldBack(), 0u);
    if (second_holder) {
      ASSERT_EQ(second_process.TasksHeldBack(), 1u);
    }
  }
  const auto holder_ends = [&] {
    release.set_value();
    other_host->get();
  };
  if (row.taken_back == TakenBack::kBeforeShutdown) holder_ends();

  if (!shut_down_by_holder) {
    shutdown = std::async(std::launch::async, [this] { run.user.manager.Shutdown(run.main_ctx); });
    const auto ready = [](const std::future<void>& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    ASSERT_TRUE(
        testing::HeartbeatPump([] {}).PumpUntil([&] { return ready(shutdown) || queueRefuses(); }));
  }
  const auto uninit = [this, &row] {
    const auto drop_and_cut_off = [this] {
      run.user.manager.DropSetAside(run.main_ctx);
      run.user.manager.CutHostOff();
    };
    if (!row.uninit_on_library_thread) return drop_and_cut_off();
    // Carried out on one of the library's threads, the take-down leaves its
    // cut-off to the host's next call on a thread of its own.
    LibraryThread::Start(LibraryThread::Role::kJoinedByNothing, [this] {
      run.user.manager.DropSetAside(run.main_ctx);
    }).join();
    run.user.manager.CutHostOff();
  };
  std::promise<void> in_hand;
  std::promise<void> go_on;
  std::promise<void> go_on_second;
  std::promise<void> late_release;
  std::optional<std::future<void>> late_host;
  // Whether the owner's Uninit began a wait of its own for the holder.
  bool waited_again = false;
  // The holder in hand goes on from inside Uninit's wait; once that Uninit
  // returned without one, from there (the row then fails, never hangs).
  bool went_on = false;
  const auto go_on_inside_the_wait = [&] {
    went_on = true;
    go_on.set_value();
  };
  switch (row.taken_back) {
    case TakenBack::kNotHeldBack:
    case TakenBack::kBeforeShutdown:
      break;
    case TakenBack::kDuringTheFlush:
      holder_ends();
      break;
    case TakenBack::kAfterTheFlush:
      shutdown.get();
      holder_ends();
      break;
    case TakenBack::kAfterDropSetAside:
      shutdown.get();
      uninit();
      holder_ends();
      break;
    case TakenBack::kInHandEndingInsideUninitsWait:
    case TakenBack::kInHandPastUninitsWait:
    case TakenBack::kInHandOnceShutdownsDeadlinePassed:
    case TakenBack::kInHandBesideASecondHolderPastUninitsWait:
      if (!shut_down_by_holder) shutdown.get();
      if (second_holder) {
        // The second holder takes its deletion back first and stays there.
        std::promise<void> second_in_hand;
        TakenBackHook::Arm(TakenBackHook::Point::kInHand, [&] {
          second_in_hand.set_value();
          go_on_second.get_future().wait();
        });
        second_release.set_value();
        second_in_hand.get_future().wait();
      }
      TakenBackHook::Arm(TakenBackHook::Point::kInHand, [&] {
        in_hand.set_value();
        go_on.get_future().wait();
      });
      if (row.taken_back == TakenBack::kInHandOnceShutdownsDeadlinePassed || second_holder) {
        TakenBackHook::Arm(TakenBackHook::Point::kAwaitingInHand, [&] { waited_again = true; });
      } else if (row.taken_back != TakenBack::kInHandPastUninitsWait) {
        TakenBackHook::Arm(TakenBackHook::Point::kAwaitingInHand, go_on_inside_the_wait);
      }
      if (row.store_refuses) host_store.ThrowOnDeleteOf(storedRecords().front());
      release.set_value();
      in_hand.get_future().wait();
      uninit();
      if (!went_on) go_on.set_value();
      other_host->get();
      if (second_holder) {
        go_on_second.set_value();
        second_host->get();
      }
      break;
    case TakenBack::kInHandHeldBackAgainAsUninitWaits:
      TakenBackHook::Arm(TakenBackHook::Point::kInHand, [&] {
        late_host = holdInsideAWrite(host_store, late_queue, other_posts,
                                     late_release.get_future().share());
        in_hand.set_value();
        go_on.get_future().wait();
      });
      TakenBackHook::Arm(TakenBackHook::Point::kAwaitingInHand, go_on_inside_the_wait);
      release.set_value();
      in_hand.get_future().wait();
      uninit();
      if (!went_on) go_on.set_value();
      other_host->get();
      late_release.set_value();
      late_host->get();
      break;
    case TakenBack::kDeletingPastUninitsWait: {
      shutdown.get();
      // The last deletion in hand decides what the notice behind them says.
      std::promise<void> deleting;
      std::function<void()> during_the_last;
      during_the_last = [&] {
        host_store.DuringNextDelete([&] {
          if (run.user.manager.TasksSetAside() > 1) return during_the_last();
          deleting.set_value();
          go_on.get_future().wait();
        });
      };
      during_the_last();
      release.set_value();
      deleting.get_future().wait();
      uninit();
      go_on.set_value();
      other_host->get();
      break;
    }
  }
  if (shutdown.valid()) shutdown.get();
  if (row.uninit && row.taken_back == TakenBack::kAfterTheFlush) uninit();

  // The host's other threads hold Uninit for one bound, Shutdown's, not for
  // one more after it.
  EXPECT_FALSE(waited_again) << "Uninit waited again for a holder past Shutdown's deadline";

  const std::vector<ErrorDesc> errors = run.user.app.Errors();
  if (row.signed_out) {
    EXPECT_TRUE(storedRecords().empty()) << "a record the sign-out deleted is still stored";
    EXPECT_EQ(run.user.app.log().Count("OnLogoutAndDeprovision"), 1u);
    EXPECT_TRUE(errors.empty());
  } else {
    // Cut off, the host's store is no longer the library's to touch; a
    // delete the host was inside then ends as the host's own.
    if (row.taken_back != TakenBack::kDeletingPastUninitsWait) {
      EXPECT_FALSE(storedRecords().empty());
    }
    EXPECT_EQ(run.user.app.log().Count("OnLogoutAndDeprovision"), 0u)
        << "the host was told of a sign-out that left a record";
    ASSERT_EQ(errors.size(), 1u) << "the host was not told the sign-out failed";
    EXPECT_THAT(errors[0].get_error_msg(),
                ::testing::HasSubstr("OnLogoutAndDeprovisionTask failed"));
  }
  EXPECT_EQ(process.TasksHeldBack(), 0u);
  EXPECT_EQ(second_process.TasksHeldBack(), 0u);
  EXPECT_EQ(run.user.manager.TasksSetAside(), 0u) << "the queue still keeps a task in hand";
}

const SignOutAtShutdown kEachWay[] = {
    {"QueuedWhenTheHostShutsDown", TakenBack::kNotHeldBack, false, false, true},
    {"TakenBackBeforeShutdown", TakenBack::kBeforeShutdown, false, false, true},
    {"HeldBackBehindAnotherHostThreadsRun", TakenBack::kDuringTheFlush, false, false, true},
    {"HeldBackPastShutdownsWait", TakenBack::kAfterTheFlush, false, false, true},
    {"HeldBackPastShutdownsWaitEndedBeforeUninit", TakenBack::kAfterTheFlush, true, false, true},
    {"HeldBackPastShutdownsWaitThenUninit", TakenBack::kAfterDropSetAside, true, false, false},
    {"TakenBackAsUninitWaitsAndEndedInsideItsWait", TakenBack::kInHandEndingInsideUninitsWait, true,
     false, true},
    {"TakenBackAsUninitOnALibraryThreadWaitsAndEndedInsideItsWait",
     TakenBack::kInHandEndingInsideUninitsWait, true, true, true},
    {"TakenBackAsUninitCutsOff", TakenBack::kInHandPastUninitsWait, true, false, false},
    {"TakenBackAsUninitOnALibraryThreadCutsOff", TakenBack::kInHandPastUninitsWait, true, true,
     false},
    {"TakenBackAndHeldBackAgainAsUninitWaits", TakenBack::kInHandHeldBackAgainAsUninitWaits, true,
     false, false},
    {"DeletingPastUninitsWait", TakenBack::kDeletingPastUninitsWait, true, false, false},
    {"TakenBackAsUninitWaitsAndRefusedByTheStoreInsideItsWait",
     TakenBack::kInHandEndingInsideUninitsWait, true, false, false, true}};

class SignOutAtShutdownTest : public ::testing::TestWithParam<SignOutAtShutdown> {
 protected:
  void TearDown() override { TakenBackHook::Disarm(); }
};

TEST_P(SignOutAtShutdownTest, TheHostHearsOfTheSignOutOnlyOnceItsRecordsAreGone) {
  SignOutRound().Play(GetParam());
}

std::string rowName(const ::testing::TestParamInfo<SignOutAtShutdown>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(EachWay, SignOutAtShutdownTest, ::testing::ValuesIn(kEachWay), rowName);

// A holder that takes its deletion back only once Shutdown's wait for it
// ran out, and holds it there, alone or beside a second holder: Uninit
// waits for neither any longer.
const SignOutAtShutdown kPastShutdownsDeadline[] = {
    {"TakenBackAfterShutdownsWaitRanOut", TakenBack::kInHandOnceShutdownsDeadlinePassed, true,
     false, false},
    {"TakenBackBesideASecondHolderAfterShutdownsWaitRanOut",
     TakenBack::kInHandBesideASecondHolderPastUninitsWait, true, false, false}};

INSTANTIATE_TEST_SUITE_P(PastShutdownsDeadline, SignOutAtShutdownTest,
                         ::testing::ValuesIn(kPastShutdownsDeadline), rowName);

// Rounds of the ways the owner's Uninit comes once Shutdown's wait is over,
// a holder taking the deletions back before it, as it comes or after it:
// each round gives back every thread and descriptor it took.
class SignOutAtShutdownRoundsTest : public ::testing::TestWithParam<int> {
 protected:
  void TearDown() override { TakenBackHook::Disarm(); }
};

TEST_P(SignOutAtShutdownRoundsTest, EachRoundGivesBackWhatItTook) {
  std::vector<SignOutAtShutdown> ways;
  for (const SignOutAtShutdown& way : kEachWay) {
    if (way.uninit) ways.push_back(way);
  }
  std::optional<std::size_t> threads;
  std::optional<std::size_t> descriptors;
  for (int round = 0; round < GetParam(); ++round) {
    const SignOutAtShutdown& way = ways[round % ways.size()];
    SCOPED_TRACE("round " + std::to_string(round) + ", " + way.name);
    SignOutRound().Play(way);
    // The first round's lasting state of the process is the baseline.
    if (!threads) {
      threads = testing::ThreadCount();
      descriptors = testing::OpenDescriptorCount();
      continue;
    }
    EXPECT_LE(testing::ThreadCountOnceAtMost(*threads), *threads);
    EXPECT_LE(testing::CountOnceAtMost(testing::OpenDescriptorCount, *descriptors), *descriptors);
  }
}

// Past the first round, every way once and twice.
INSTANTIATE_TEST_SUITE_P(NAndTwoN, SignOutAtShutdownRoundsTest, ::testing::Values(9, 17));

}  // namespace
}  // namespace jexobase
