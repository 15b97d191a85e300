// A sign-out's deletions of the device's records when the host shuts the
// service's queue down before a Heartbeat ran them, and its notice to the
// host waiting behind them: the records go with the queue's end and the host
// hears of the sign-out then; when the owner's Uninit cuts the host off
// before a deletion could run, the host is told the sign-out failed, and
// when the host's store was still inside one, that it did not finish; never
// that it is done. The take-down's budget runs on a clock of the round's,
// which moves only where a row spends it.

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
#include "core/take_down_budget.h"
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
#include "support/manual_clock.h"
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
// How long a row waits, in real time, for an Uninit whose waits the budget
// should have ended, before it gives up on it.
constexpr std::chrono::seconds kGivenUpAfter{60};

// When the run on another host thread that held the deletions back ends
// and takes them back.
enum class TakenBack {
  // None was held back: they were queued when the host shut the queue down.
  kNotHeldBack,
  kBeforeShutdown,
  // Inside Shutdown's wait for the tasks set aside.
  kDuringTheFlush,
  // As kDuringTheFlush, that Shutdown made from inside the run of a second
  // holder, another process's, which holds back a deletion of the service's
  // queue, takes it back once the flush is over and never ends it before
  // the owner's Uninit returned: Uninit waits for it with what is left of
  // the budget.
  kDuringTheFlushBesideASecondHolderPastUninitsWait,
  // Past that wait, once the take-down's budget is spent: the holder's
  // take-back deletes them then.
  kAfterTheFlush,
  // Past the owner's Uninit: they were dropped there.
  kAfterDropSetAside,
  // The host shut the queue down from inside the holder's run, which the
  // flush cannot wait for, and the owner's Uninit lands while the holder
  // has them in hand again, before it ends them: it ends them once that
  // Uninit waits for it, with the take-down's budget still left...
  kInHandEndingInsideUninitsWait,
  // ...or, taken back once Shutdown's wait spent the budget, never within
  // a wait.
  kInHandPastUninitsWait,
  // As kInHandPastUninitsWait, the holder never ending it before that
  // Uninit returned: the budget Shutdown's wait spent was all the time the
  // host's other threads get.
  kInHandOnceShutdownsDeadlinePassed,
  // As kInHandOnceShutdownsDeadlinePassed, while a second holder has a
  // deletion of the service's queue in hand and never ends it before that
  // Uninit returned.
  kInHandBesideASecondHolderPastUninitsWait,
  // As kInHandEndingInsideUninitsWait, while another host object of the
  // process begins a run of its own just before the holder ends them: they
  // are held back behind that run once more.
  kInHandHeldBackAgainAsUninitWaits,
  // The holder ends them, but the host's store is still inside deleting the
  // last one when that Uninit's wait ends, and finishes only after it.
  kDeletingPastUninitsWait,
  // As kDeletingPastUninitsWait, the host's store never answering that
  // deletion before Uninit returned, with all of the budget left as Uninit
  // begins to wait: its wait ends once the budget is spent.
  kDeletingWhileUninitWaits,
};

// What the host hears of the sign-out.
enum class Heard {
  // "Signed out", and the records are gone.
  kSignedOut,
  // The sign-out failed, and the records are still stored.
  kFailed,
  // The sign-out did not finish: a deletion was still under way in the
  // host's store, and its record may or may not be gone.
  kUnfinished,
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
  Heard heard;
  // The host's store refuses to delete the device's record when the
  // take-back ends the deletions.
  bool store_refuses = false;
  // The owner's Uninit is asked on a pool's thread, which its take-down
  // joins: it cuts the host off there at once and leaves the take-down
  // (Shutdown, DropSetAside, the cut-off) to the host's next call on a
  // thread of its own, which tells the host what that take-down failed.
  bool uninit_on_a_pool_thread = false;
  // The sign-out's notice comes behind the deletions only once that cut-off
  // returned, from the pool's thread, as the service's sign-out hands it
  // from a pool's task: the deletions it waits for are gone by then.
  bool notice_after_the_cut_off = false;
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

  // Every call into the host the run made.
  std::size_t heardSoFar() { return run.user.app.log().All().size(); }
  // Moves the take-down's clock past its whole budget.
  void spendTheBudget() { clock.Advance(TakeDownBudget::kWhole); }

  // The clock of the take-down's budget, which outlives every queue.
  testing::ManualClock clock;
  testing::FakeKeyServer server;
  testing::InMemorySecretStore host_store;
  testing::TempDir dir;
  ProcessDevicePosts process;
  DeviceKeyServiceRun run{kUid, server, host_store, dir.str(), process};
  // Another host object of the process, with a queue and a host thread of
  // its own.
  std::shared_ptr<Manager> shared_other_queue =
      std::make_shared<Manager>(&run.user.app, &host_store);
  Manager& other_queue = *shared_other_queue;
  UnconfirmedDevicePosts other_posts{process};
  // A third host object of the process, whose run begins while the holder
  // ends what it took back.
  std::shared_ptr<Manager> shared_late_queue =
      std::make_shared<Manager>(&run.user.app, &host_store);
  Manager& late_queue = *shared_late_queue;
  // A host object of a second process, with a store, a queue and a host
  // thread of its own.
  testing::InMemorySecretStore second_store;
  ProcessDevicePosts second_process;
  std::shared_ptr<Manager> shared_second_queue =
      std::make_shared<Manager>(&run.user.app, &second_store);
  Manager& second_queue = *shared_second_queue;
  UnconfirmedDevicePosts second_posts{second_process};
};

void SignOutRound::Play(const SignOutAtShutdown& row) {
  run.Ensure();
  ASSERT_FALSE(storedRecords().empty());
  // The owner's Uninit begins: the take-down's budget runs from here.
  run.user.manager.BeginTakeDown(TakeDownBudget(clock, clock));

  const TakenBack way = row.taken_back;
  const bool held_back = way != TakenBack::kNotHeldBack;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The host shuts the service's queue down from inside the holder's run,
  // which the flush cannot wait for: the flush ends at once, and Uninit
  // comes with all of the budget still left to wait in.
  const bool shut_down_by_holder = way == TakenBack::kInHandEndingInsideUninitsWait ||
                                   way == TakenBack::kInHandHeldBackAgainAsUninitWaits ||
                                   way == TakenBack::kDeletingWhileUninitWaits;
  // The second holder shuts the queue down from inside its run: the flush
  // waits for the first holder alone.
  const bool shut_down_by_second_holder =
      way == TakenBack::kDuringTheFlushBesideASecondHolderPastUninitsWait;
  const bool second_holder =
      shut_down_by_second_holder || way == TakenBack::kInHandBesideASecondHolderPastUninitsWait;
  // What the holder that shut the queue down does once the flush is over,
  // before it takes the deletions back.
  std::function<void()> after_the_flush;
  std::promise<void> shut_down;
  std::future<void> shutdown = shut_down.get_future();
  std::optional<std::future<void>> other_host;
  if (held_back) {
    other_host = holdInsideAWrite(host_store, other_queue, other_posts, released, [&] {
      if (!shut_down_by_holder) return;
      run.user.manager.Shutdown(run.main_ctx);
      if (after_the_flush) after_the_flush();
      shut_down.set_value();
    });
  }
  std::promise<void> second_release;
  std::optional<std::future<void>> second_host;
  if (second_holder) {
    second_host = holdInsideAWrite(second_store, second_queue, second_posts,
                                   second_release.get_future().share(), [&] {
                                     if (!shut_down_by_second_holder) return;
                                     run.user.manager.Shutdown(run.main_ctx);
                                     shut_down.set_value();
                                   });
    second_posts.Queue(Context::NewWorkerThreadContext(Context::JB_SERVICE), run.user.manager,
                       kSecondRecord, std::make_unique<SecretStoreDeleteTask>(kSecondRecord),
                       nullptr);
  }
  // The service's sign-out, on a thread of its own: it waits for nothing,
  // and its notice to the host waits behind the deletions.
  const std::shared_ptr<AwaitedDeletions> deletions =
      run.poster.ClearDeviceKeyLocal(run.user.ctx, run.provider);
  // The notice waits behind the deletions, or, once they are gone, is
  // handed to the queue as the service's sign-out hands it.
  const auto notice_behind_the_deletions = [&] {
    if (std::unique_ptr<Task> notice =
            deletions->Behind(std::make_unique<OnLogoutAndDeprovisionTask>(
                UserID(kUid), testing::KeyServerTestEnv::kHardwareID, deletions))) {
      run.user.manager.PushOrRunTask(Context::NewWorkerThreadContext(Context::JB_SERVICE),
                                     std::move(notice));
    }
  };
  if (!row.notice_after_the_cut_off) notice_behind_the_deletions();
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
  if (way == TakenBack::kBeforeShutdown) holder_ends();

  // The second holder takes its deletion back once the flush is over, and
  // stays there until the row lets it go.
  std::promise<void> second_in_hand;
  std::promise<void> go_on_second;
  const auto let_the_second_take_back = [&] {
    TakenBackHook::Arm(TakenBackHook::Point::kInHand, [&] {
      second_in_hand.set_value();
      go_on_second.get_future().wait();
    });
    second_release.set_value();
  };
  const auto put_the_second_in_hand = [&] {
    let_the_second_take_back();
    second_in_hand.get_future().wait();
  };
  if (row.uninit_on_a_pool_thread) {
    LibraryThread::Start(LibraryThread::Role::kJoinedByATakeDown, [&] {
      run.user.manager.CutHostOff();
      if (row.notice_after_the_cut_off) notice_behind_the_deletions();
    }).join();
  }
  if (shut_down_by_second_holder) {
    let_the_second_take_back();
  } else if (!shut_down_by_holder) {
    shutdown = std::async(std::launch::async, [this] { run.user.manager.Shutdown(run.main_ctx); });
  }
  if (!shut_down_by_holder) {
    const auto ready = [](const std::future<void>& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    ASSERT_TRUE(
        testing::HeartbeatPump([] {}).PumpUntil([&] { return ready(shutdown) || queueRefuses(); }));
  }
  // Shutdown's wait for the holder, which does not come back, spends the
  // budget.
  const auto spent_in_shutdowns_wait = [&] {
    spendTheBudget();
    shutdown.get();
  };
  // What the host heard once the owner's Uninit returned.
  std::optional<std::size_t> heard_at_return;
  const auto uninit = [this, &row, &heard_at_return] {
    const auto drop_and_cut_off = [this] {
      run.user.manager.DropSetAside();
      run.user.manager.CutHostOff();
    };
    if (!row.uninit_on_library_thread) {
      drop_and_cut_off();
    } else {
      // Carried out on one of the library's threads, the take-down leaves its
      // cut-off to the host's next call on a thread of its own.
      LibraryThread::Start(LibraryThread::Role::kJoinedByNothing, [this] {
        run.user.manager.DropSetAside();
      }).join();
      run.user.manager.CutHostOff();
    }
    heard_at_return = heardSoFar();
  };
  std::promise<void> in_hand;
  std::promise<void> go_on;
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
  // Uninit, the budget spent once it waits for what the host's other
  // threads hold: a wait with a deadline past the budget would hold it
  // until the row gives up on it.
  const auto uninit_spending_the_budget_once_it_waits = [&] {
    std::promise<void> returned;
    std::future<void> uninit_returned = returned.get_future();
    std::future<void> spender =
        std::async(std::launch::async, [&, uninit_thread = std::this_thread::get_id()] {
          EXPECT_TRUE(testing::HeartbeatPump([] {}).PumpUntil([&] {
            return clock.waiting_in(uninit_thread);
          })) << "Uninit did not wait for the host's other threads";
          spendTheBudget();
          if (uninit_returned.wait_for(kGivenUpAfter) != std::future_status::ready) {
            ADD_FAILURE() << "Uninit waited past the take-down's budget";
            clock.Advance(std::chrono::hours(1));
          }
        });
    uninit();
    returned.set_value();
    spender.get();
  };
  const auto put_the_first_in_hand = [&] {
    TakenBackHook::Arm(TakenBackHook::Point::kInHand, [&] {
      in_hand.set_value();
      go_on.get_future().wait();
    });
  };
  // Ends the row's holds once Uninit returned.
  const auto let_the_holders_go = [&] {
    if (!went_on) go_on.set_value();
    if (other_host->valid()) other_host->get();
    if (second_holder) {
      go_on_second.set_value();
      second_host->get();
    }
  };
  switch (way) {
    case TakenBack::kNotHeldBack:
    case TakenBack::kBeforeShutdown:
      break;
    case TakenBack::kDuringTheFlush:
      holder_ends();
      break;
    case TakenBack::kDuringTheFlushBesideASecondHolderPastUninitsWait:
      holder_ends();
      second_in_hand.get_future().wait();
      uninit_spending_the_budget_once_it_waits();
      let_the_holders_go();
      break;
    case TakenBack::kAfterTheFlush:
      spent_in_shutdowns_wait();
      holder_ends();
      break;
    case TakenBack::kAfterDropSetAside:
      spent_in_shutdowns_wait();
      uninit();
      holder_ends();
      break;
    case TakenBack::kInHandEndingInsideUninitsWait:
    case TakenBack::kInHandPastUninitsWait:
    case TakenBack::kInHandOnceShutdownsDeadlinePassed:
    case TakenBack::kInHandBesideASecondHolderPastUninitsWait: {
      const auto put_in_hand = [&] {
        if (second_holder) put_the_second_in_hand();
        put_the_first_in_hand();
      };
      if (shut_down_by_holder) {
        after_the_flush = put_in_hand;
      } else {
        spent_in_shutdowns_wait();
        put_in_hand();
      }
      if (way == TakenBack::kInHandOnceShutdownsDeadlinePassed ||
          way == TakenBack::kInHandBesideASecondHolderPastUninitsWait) {
        TakenBackHook::Arm(TakenBackHook::Point::kAwaitingInHand, [&] { waited_again = true; });
      } else if (way == TakenBack::kInHandEndingInsideUninitsWait) {
        TakenBackHook::Arm(TakenBackHook::Point::kAwaitingInHand, go_on_inside_the_wait);
      }
      if (row.store_refuses) host_store.ThrowOnDeleteOf(storedRecords().front());
      release.set_value();
      in_hand.get_future().wait();
      uninit();
      let_the_holders_go();
      break;
    }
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
      let_the_holders_go();
      late_release.set_value();
      late_host->get();
      break;
    case TakenBack::kDeletingPastUninitsWait:
    case TakenBack::kDeletingWhileUninitWaits: {
      if (!shut_down_by_holder) spent_in_shutdowns_wait();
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
      if (shut_down_by_holder) {
        uninit_spending_the_budget_once_it_waits();
      } else {
        uninit();
      }
      let_the_holders_go();
      break;
    }
  }
  if (shutdown.valid()) shutdown.get();
  if (row.uninit && (way == TakenBack::kAfterTheFlush || row.uninit_on_a_pool_thread)) uninit();

  // The host's other threads hold Uninit for one budget, not for one more
  // after it.
  EXPECT_FALSE(waited_again) << "Uninit waited again for a holder once the budget was spent";
  if (heard_at_return) {
    EXPECT_EQ(heardSoFar(), *heard_at_return) << "the host heard more once Uninit returned";
  }

  const std::vector<ErrorDesc> errors = run.user.app.Errors();
  if (row.heard == Heard::kSignedOut) {
    EXPECT_TRUE(storedRecords().empty()) << "a record the sign-out deleted is still stored";
    EXPECT_EQ(run.user.app.log().Count("OnLogoutAndDeprovision"), 1u);
    EXPECT_TRUE(errors.empty());
  } else {
    // Cut off, the host's store is no longer the library's to touch; a
    // delete the host was inside then ends as the host's own.
    if (row.heard == Heard::kFailed) {
      EXPECT_FALSE(storedRecords().empty());
    }
    EXPECT_EQ(run.user.app.log().Count("OnLogoutAndDeprovision"), 0u)
        << "the host was told of a sign-out that left a record";
    ASSERT_EQ(errors.size(), 1u) << "the host was not told the sign-out failed";
    EXPECT_THAT(errors[0].get_error_msg(),
                ::testing::HasSubstr(row.heard == Heard::kFailed
                                         ? "OnLogoutAndDeprovisionTask failed"
                                         : "OnLogoutAndDeprovisionTask did not finish"));
  }
  EXPECT_EQ(process.TasksHeldBack(), 0u);
  EXPECT_EQ(second_process.TasksHeldBack(), 0u);
  EXPECT_EQ(run.user.manager.TasksSetAside(), 0u) << "the queue still keeps a task in hand";
}

const SignOutAtShutdown kEachWay[] = {
    {"QueuedWhenTheHostShutsDown", TakenBack::kNotHeldBack, false, false, Heard::kSignedOut},
    {"TakenBackBeforeShutdown", TakenBack::kBeforeShutdown, false, false, Heard::kSignedOut},
    {"HeldBackBehindAnotherHostThreadsRun", TakenBack::kDuringTheFlush, false, false,
     Heard::kSignedOut},
    {"HeldBackPastShutdownsWait", TakenBack::kAfterTheFlush, false, false, Heard::kSignedOut},
    {"HeldBackPastShutdownsWaitEndedBeforeUninit", TakenBack::kAfterTheFlush, true, false,
     Heard::kSignedOut},
    {"HeldBackPastShutdownsWaitThenUninit", TakenBack::kAfterDropSetAside, true, false,
     Heard::kFailed},
    {"TakenBackAsUninitWaitsAndEndedInsideItsWait", TakenBack::kInHandEndingInsideUninitsWait, true,
     false, Heard::kSignedOut},
    {"TakenBackAsUninitOnALibraryThreadWaitsAndEndedInsideItsWait",
     TakenBack::kInHandEndingInsideUninitsWait, true, true, Heard::kSignedOut},
    {"HeldBackBehindAnotherHostThreadsRunBesideASecondHolderPastUninitsWait",
     TakenBack::kDuringTheFlushBesideASecondHolderPastUninitsWait, true, false, Heard::kSignedOut},
    {"TakenBackAsUninitCutsOff", TakenBack::kInHandPastUninitsWait, true, false, Heard::kFailed},
    {"TakenBackAsUninitOnALibraryThreadCutsOff", TakenBack::kInHandPastUninitsWait, true, true,
     Heard::kFailed},
    {"TakenBackAndHeldBackAgainAsUninitWaits", TakenBack::kInHandHeldBackAgainAsUninitWaits, true,
     false, Heard::kFailed},
    {"DeletingPastUninitsWait", TakenBack::kDeletingPastUninitsWait, true, false,
     Heard::kUnfinished},
    {"DeletingUnansweredWhileUninitWaits", TakenBack::kDeletingWhileUninitWaits, true, false,
     Heard::kUnfinished},
    {"TakenBackAsUninitWaitsAndRefusedByTheStoreInsideItsWait",
     TakenBack::kInHandEndingInsideUninitsWait, true, false, Heard::kFailed, true}};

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
     false, Heard::kFailed},
    {"TakenBackBesideASecondHolderAfterShutdownsWaitRanOut",
     TakenBack::kInHandBesideASecondHolderPastUninitsWait, true, false, Heard::kFailed}};

INSTANTIATE_TEST_SUITE_P(PastShutdownsDeadline, SignOutAtShutdownTest,
                         ::testing::ValuesIn(kPastShutdownsDeadline), rowName);

// The owner's Uninit asked on a pool's thread, its take-down carried out on
// the host's next call: the deletions the flush can no longer run fail to
// the host on that call, before its cut-off.
const SignOutAtShutdown kUninitOnAPoolThread[] = {
    {"QueuedWhenAnUninitOnAPoolThreadCutsOff", TakenBack::kNotHeldBack, true, false, Heard::kFailed,
     false, true},
    {"HeldBackWhenAnUninitOnAPoolThreadCutsOff", TakenBack::kAfterTheFlush, true, false,
     Heard::kFailed, false, true},
    {"HeldBackAndNoticedOnlyOnceAnUninitOnAPoolThreadCutOff", TakenBack::kAfterTheFlush, true,
     false, Heard::kFailed, false, true, true}};

INSTANTIATE_TEST_SUITE_P(OnAPoolThread, SignOutAtShutdownTest,
                         ::testing::ValuesIn(kUninitOnAPoolThread), rowName);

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
