#include "core/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/library_thread.h"
#include "core/public_call.h"
#include "core/reaper.h"
#include "core/take_down_budget.h"
#include "support/before_host_call.h"
#include "support/call_elsewhere.h"
#include "support/manual_clock.h"
#include "support/patience.h"
#include "support/scoped_system_clock.h"

namespace jexobase {
namespace {

// A step only a host thread may run, asked inside a take-down that the
// reaper carries out (an Uninit asked on its thread): it waits for the
// host's next call on a thread of its own, and never runs on the reaper's.
TEST(LifecycleTest, AHostThreadsStepAskedInsideATakeDownOnTheReaperWaitsForTheHostsNextCall) {
  std::optional<bool> ran_on_a_library_thread;
  Lifecycle* self = nullptr;
  Lifecycle lifecycle(
      [&] {
        self->OnAHostThread(self, [&] {
          ran_on_a_library_thread = LibraryThread::Current();
          return true;
        });
      },
      [] {}, [] {});
  self = &lifecycle;
  ASSERT_TRUE(lifecycle.Init([] { return true; }, [](const std::string&) {}));
  LibraryThread::Start(LibraryThread::Role::kJoinedByNothing, [&] { lifecycle.Uninit(); }).join();
  EXPECT_FALSE(ran_on_a_library_thread.has_value()) << "it ran inside the take-down";
  {
    const PublicCall call;
    const Lifecycle::Use use(lifecycle);
  }
  ASSERT_TRUE(ran_on_a_library_thread.has_value()) << "the host's next call left it unrun";
  EXPECT_FALSE(*ran_on_a_library_thread) << "it ran on one of the library's threads";
}

// An object whose take-down leaves the owner's cut-off, which tells the host
// what the take-down left unheard, for a host thread, as the service does;
// up, then taken down by an Uninit on the reaper's thread. `heard` runs for
// each cut-off that passes the gate.
class CutOffLeftByATakeDownOnTheReaper {
 public:
  explicit CutOffLeftByATakeDownOnTheReaper(std::function<void()> heard)
      : heard_(std::move(heard)) {
    EXPECT_TRUE(lifecycle.Init([] { return true; }, [](const std::string&) {}));
    LibraryThread::Start(LibraryThread::Role::kJoinedByNothing, [&] { lifecycle.Uninit(); }).join();
  }

  Lifecycle lifecycle{[this] {
                        lifecycle.OnAHostThread(&lifecycle, [this] {
                          cutOff();
                          return true;
                        });
                      },
                      [] {}, [this] { cutOff(); }};

 private:
  void cutOff() {
    if (LibraryThread::Current()) return;
    const HostGate::Pass pass = lifecycle.HostCalls()->Enter();
    if (pass) heard_();
  }

  const std::function<void()> heard_;
};

// The same take-down left on the reaper's thread, with the host's next call
// its destroy: the owner's cut-off tells the host there what it left
// unheard, before the destroy returns, not behind a gate the destroy has
// closed.
TEST(LifecycleTest, ADestroyAfterATakeDownOnTheReaperTellsWhatItLeftBeforeTheCutOff) {
  bool told = false;
  CutOffLeftByATakeDownOnTheReaper object([&] { told = true; });
  bool freed = false;
  object.lifecycle.Destroy([&] { freed = true; });
  EXPECT_TRUE(freed);
  EXPECT_TRUE(told) << "the destroy cut the host off before the left failures were told";
}

// The same take-down left on the reaper's thread. Another host thread's
// call is the host's next one, and takes what the take-down left to run as
// it returns; while that call is under way, the host destroys the object on
// its main thread. What the take-down left the host to hear is told all the
// same, before the destroy returns, and never past it.
TEST(LifecycleTest, ADestroyBesideAnotherHostThreadsCallThatTookWhatATakeDownLeftTellsIt) {
  std::atomic<bool> told{false};
  std::atomic<bool> destroy_returned{false};
  std::atomic<bool> told_past_the_destroy{false};
  CutOffLeftByATakeDownOnTheReaper object([&] {
    if (destroy_returned) told_past_the_destroy = true;
    told = true;
  });
  Lifecycle& lifecycle = object.lifecycle;
  std::promise<void> inside;
  std::promise<void> goes_on;
  std::thread second_host([&] {
    const PublicCall call;
    const Lifecycle::Use use(lifecycle);
    // A step of its own asked behind them, as an Init or an Uninit is.
    (void)lifecycle.BehindPendingSteps(&lifecycle, [] { return true; });
    inside.set_value();
    goes_on.get_future().wait();
  });
  inside.get_future().wait();
  std::atomic<bool> freed{false};
  std::future<void> destroy = std::async(std::launch::async, [&] {
    lifecycle.Destroy([&] { freed = true; });
    destroy_returned = true;
  });
  // A destroy that waits for the other call is let go on by its end.
  (void)destroy.wait_for(std::chrono::seconds(2));
  goes_on.set_value();
  second_host.join();
  destroy.get();
  EXPECT_TRUE(freed);
  EXPECT_TRUE(told) << "what the take-down left was never told";
  EXPECT_FALSE(told_past_the_destroy) << "it was told after the destroy returned";
}

// A destroy that comes due inside a nested public call waits for the
// outermost one. A take-down hold taken meanwhile (the service revoking a
// loan) still gets the object, and the destroy frees it only once that hold
// ends, on the thread ending it, rather than under it; no thread waits.
TEST(LifecycleTest, ADestroyWaitingForTheOutermostCallLetsATakeDownHoldEndFirst) {
  for (const bool hold_meanwhile : {false, true}) {
    SCOPED_TRACE(hold_meanwhile ? "held meanwhile" : "not held");
    Lifecycle lifecycle([] {}, [] {}, [] {});
    bool freed = false;
    std::unique_ptr<Lifecycle::Use> hold;
    {
      const PublicCall outer;
      {
        const PublicCall inner;
        const Lifecycle::Use use(lifecycle);
        lifecycle.Destroy([&] { freed = true; });
      }
      EXPECT_FALSE(freed) << "freed before the outermost call returned";
      if (hold_meanwhile) {
        hold = lifecycle.HoldForTakeDown();
        ASSERT_NE(hold, nullptr) << "an object whose destroy only waits could not be held";
        EXPECT_EQ(lifecycle.TryHold(), nullptr) << "a destroyed object was held for a call";
      }
    }
    EXPECT_EQ(freed, !hold_meanwhile);
    hold.reset();
    EXPECT_TRUE(freed);
    EXPECT_EQ(lifecycle.HoldForTakeDown(), nullptr) << "a freed object was held";
  }
}

// A take-down hold waits for the calls under way on other threads before
// its take-down: until the last of them returns, or until its bound has
// passed on its clock while one still runs (that call may wait for it).
TEST(LifecycleTest, ATakeDownHoldWaitsForTheOtherCallsWithinItsBound) {
  for (const bool call_returns : {true, false}) {
    SCOPED_TRACE(call_returns ? "the call returns" : "the call stays");
    Lifecycle lifecycle([] {}, [] {}, [] {});
    testing::ManualClock clock;
    std::promise<void> holding;
    std::promise<void> give_up;
    std::thread calling([&] {
      const Lifecycle::Use call(lifecycle);
      holding.set_value();
      give_up.get_future().wait();
    });
    holding.get_future().wait();
    const std::unique_ptr<Lifecycle::Use> hold = lifecycle.HoldForTakeDown();
    ASSERT_NE(hold, nullptr);
    const TakeDownBudget budget(clock, clock);
    std::future<bool> waited =
        std::async(std::launch::async, [&] { return lifecycle.WaitForTheOtherUses(budget); });
    while (clock.waiters() == 0) std::this_thread::yield();
    if (call_returns) {
      give_up.set_value();
      calling.join();
    } else {
      clock.Advance(TakeDownBudget::kWhole);
    }
    EXPECT_EQ(waited.get(), call_returns);
    if (!call_returns) {
      give_up.set_value();
      calling.join();
    }
  }
}

// A take-down hold whose wait gave up hands its take-down to the calls still
// under way: it runs on the thread of the last of them, once that thread's
// outermost public call has returned (never under it), and a destroy asked
// meanwhile frees the object only after it.
TEST(LifecycleTest, ATakeDownThatGaveUpWaitingRunsAfterTheLastOtherCall) {
  for (const bool other_call : {false, true}) {
    SCOPED_TRACE(other_call ? "a call under way" : "no call under way");
    Lifecycle lifecycle([] {}, [] {}, [] {});
    std::thread::id taken_down_on;
    bool freed_before_take_down = false;
    bool freed = false;
    std::promise<void> holding;
    std::promise<void> go_on;
    std::thread calling;
    if (other_call) {
      calling = std::thread([&] {
        const PublicCall outer;
        {
          const PublicCall inner;
          const Lifecycle::Use call(lifecycle);
          holding.set_value();
          go_on.get_future().wait();
        }
        EXPECT_EQ(taken_down_on, std::thread::id()) << "taken down under a public call";
      });
      holding.get_future().wait();
    }
    std::unique_ptr<Lifecycle::Use> hold = lifecycle.HoldForTakeDown();
    ASSERT_NE(hold, nullptr);
    lifecycle.TakeDownAfterTheOtherUses(std::move(hold), [&] {
      taken_down_on = std::this_thread::get_id();
      freed_before_take_down = freed;
    });
    lifecycle.Destroy([&] { freed = true; });
    if (other_call) {
      EXPECT_EQ(taken_down_on, std::thread::id()) << "taken down under the other call";
      EXPECT_FALSE(freed);
      const std::thread::id caller = calling.get_id();
      go_on.set_value();
      calling.join();
      EXPECT_EQ(taken_down_on, caller);
    } else {
      EXPECT_EQ(taken_down_on, std::this_thread::get_id());
    }
    EXPECT_FALSE(freed_before_take_down);
    EXPECT_TRUE(freed);
  }
}

// An Uninit that leaves its take-down pending (a call holds the object, and
// may wait for the thread asking) cuts the host off from that life at once.
// An Init asked after it is refused, and that refusal, of the life the host
// asks for, reaches the host, alone. A destroy closes the gate for good.
TEST(LifecycleTest, APendingUninitCutsItsLifeOffButNotTheRefusalOfAnInitAskedAfterIt) {
  int cut_offs = 0;
  int take_downs = 0;
  Lifecycle lifecycle([&] { ++take_downs; }, [&lifecycle] { lifecycle.Uninit(); },
                      [&] { ++cut_offs; });
  const auto start = [] { return true; };
  const auto silent = [](const std::string& /*reason*/) {};
  ASSERT_TRUE(lifecycle.Init(start, silent));
  HostGate& gate = *lifecycle.HostCalls();
  std::vector<std::string> heard;
  {
    const Lifecycle::Use call(lifecycle);
    lifecycle.Uninit();
    EXPECT_EQ(take_downs, 0);
    EXPECT_EQ(cut_offs, 1);
    EXPECT_FALSE(gate.Enter()) << "the life the Uninit ended still reached the host";
    EXPECT_FALSE(lifecycle.Init(start, [&](const std::string& reason) {
      CallHost(gate, [&] { heard.push_back(reason); });
      EXPECT_FALSE(gate.Enter()) << "a second host call rode on the refusal's";
    }));
    EXPECT_FALSE(gate.Enter());
  }
  EXPECT_EQ(take_downs, 1) << "the last call's end did not carry the take-down out";
  ASSERT_EQ(heard.size(), 1u) << "the refusal did not reach the host";
  EXPECT_NE(heard.front().find("Uninit"), std::string::npos) << heard.front();

  ASSERT_TRUE(lifecycle.Init(start, silent));
  EXPECT_TRUE(gate.Enter()) << "the new life did not reach the host";
  bool freed = false;
  {
    const Lifecycle::Use call(lifecycle);
    lifecycle.Destroy([&] { freed = true; });
    const HostGate::ForTheNextLife next_life(gate);
    EXPECT_FALSE(gate.Enter()) << "a call passed the gate of a destroyed object";
  }
  EXPECT_TRUE(freed);
}

// An entry object whose ask for its pending take-down first lets `asking`
// run (while the asking thread holds the moment open): as entry objects do,
// the ask then queues the Uninit for the outermost public call. `asking`,
// which outlives the object, answers whether the object is still there.
class AskingObject {
 public:
  explicit AskingObject(const std::function<bool(AskingObject&)>& asking) : asking_(asking) {}
  Lifecycle& lifecycle() { return lifecycle_; }

 private:
  void askUninit() {
    if (asking_(*this)) lifecycle_.AtOutermost(this, [this] { lifecycle_.Uninit(); });
  }

  const std::function<bool(AskingObject&)>& asking_;
  Lifecycle lifecycle_{[] {}, [this] { askUninit(); }, [] {}};
};

// The last hold on an object with a take-down pending (a public call's, or
// the take-down hold of the service revoking a loan) asks for that
// take-down once it has let the lock go. A destroy from another host thread
// at that moment (the host dropping the object as the service goes) frees
// it only once the ask has queued its step, never under the ask, nor under
// the step waiting for the outermost call.
TEST(LifecycleTest, ADestroyAsTheLastHoldAsksForTheTakeDownFreesTheObjectAfterTheAsk) {
  enum class LastHold { kAPublicCall, kATakeDownHold };
  for (const LastHold last : {LastHold::kAPublicCall, LastHold::kATakeDownHold}) {
    SCOPED_TRACE(last == LastHold::kAPublicCall ? "a public call" : "a take-down hold");
    bool freed = false;
    bool destroyed = false;
    bool freed_under_the_ask = false;
    const std::function<bool(AskingObject&)> asking = [&](AskingObject& asked) {
      if (std::exchange(destroyed, true)) return !freed;
      std::thread([&] {
        asked.lifecycle().Destroy([gone = &asked, &freed] {
          delete gone;
          freed = true;
        });
      }).join();
      freed_under_the_ask = freed;
      return !freed;
    };
    auto* const object = new AskingObject(asking);
    ASSERT_TRUE(
        object->lifecycle().Init([] { return true; }, [](const std::string& /*reason*/) {}));
    {
      const PublicCall outer;
      std::optional<Lifecycle::Use> call;
      std::unique_ptr<Lifecycle::Use> take_down_hold;
      if (last == LastHold::kAPublicCall) {
        call.emplace(object->lifecycle());
      } else {
        take_down_hold = object->lifecycle().HoldForTakeDown();
        ASSERT_NE(take_down_hold, nullptr);
      }
      object->lifecycle().Uninit();
      ASSERT_FALSE(destroyed) << "the Uninit did not wait for the hold";
      call.reset();
      take_down_hold.reset();
      EXPECT_TRUE(destroyed) << "the last hold's end did not ask for the take-down";
      EXPECT_FALSE(freed_under_the_ask) << "the destroy freed the object under the ask";
    }
    EXPECT_TRUE(freed) << "the destroy was lost";
  }
}

// One of the library's threads in a host call (a web request whose handler
// waits for the host thread asking) holds the object: the take-down and the
// destroy join that thread, so an Uninit asked meanwhile on a host thread
// leaves its take-down pending, for the host's next call once the pass is
// given back, and a destroy is carried out by the pass's end, not under it.
TEST(LifecycleTest, AHostCallOnALibraryThreadHoldsTheObjectForItsTakeDown) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "Uninit");
    std::atomic<int> take_downs{0};
    Lifecycle lifecycle([&] { ++take_downs; }, [&lifecycle] { lifecycle.Uninit(); }, [] {});
    const auto start = [] { return true; };
    const auto silent = [](const std::string& /*reason*/) {};
    ASSERT_TRUE(lifecycle.Init(start, silent));
    std::atomic<bool> freed{false};
    testing::CallElsewhere library(*lifecycle.HostCalls(),
                                   testing::CallElsewhere::On::kALibraryThread);
    // It returns, or waits for the host call under way within its bound.
    std::future<void> asked = testing::AlongsideOnAnotherThread([&] {
      if (destroy) {
        lifecycle.Destroy([&] { freed = true; });
      } else {
        lifecycle.Uninit();
      }
    });
    EXPECT_EQ(take_downs.load(), 0)
        << "the take-down ran while a library thread was in a host call";
    EXPECT_FALSE(freed.load()) << "freed under a host call on a library thread";
    library.Leave();
    asked.get();
    if (destroy) {
      Reaper::AwaitIdle();
      EXPECT_TRUE(freed.load()) << "the pass given back did not carry the destroy out";
      continue;
    }
    EXPECT_FALSE(lifecycle.Up());
    EXPECT_EQ(take_downs.load(), 0);
    ASSERT_TRUE(lifecycle.Init(start, silent));
    EXPECT_EQ(take_downs.load(), 1) << "the host's next call did not carry the take-down out";
  }
}

// A host call on a library thread that ends within the gate's bound (a log
// line) does not put the take-down off: an Uninit or a destroy from the
// host waits for it, then takes the object down before it returns, with the
// host still hearing its lines.
TEST(LifecycleTest, AHostCallOnALibraryThreadEndingWithinTheBoundIsWaitedFor) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "Uninit");
    std::atomic<int> take_downs{0};
    std::atomic<int> cut_offs{0};
    Lifecycle lifecycle([&] { ++take_downs; }, [&lifecycle] { lifecycle.Uninit(); },
                        [&] { ++cut_offs; });
    ASSERT_TRUE(lifecycle.Init([] { return true; }, [](const std::string& /*reason*/) {}));
    std::promise<void> in_the_call;
    std::promise<void> asking;
    std::thread library([&] {
      LibraryThread::MarkCurrent();
      const HostGate::Pass pass = lifecycle.HostCalls()->Enter();
      in_the_call.set_value();
      asking.get_future().wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    in_the_call.get_future().wait();
    bool freed = false;
    asking.set_value();
    if (destroy) {
      lifecycle.Destroy([&] { freed = true; });
    } else {
      lifecycle.Uninit();
    }
    EXPECT_EQ(take_downs.load(), 1) << "the take-down was left pending";
    EXPECT_EQ(freed, destroy) << "the destroy was left to the library thread";
    EXPECT_EQ(cut_offs.load(), 0) << "the host was cut off from the take-down";
    library.join();
  }
}

// A steady clock that reads on the thread that began the take-down's budget
// but not on another: an Uninit or a destroy asked there while the
// take-down runs throws nothing, and its cut-off still waits within the
// budget for the host call under way, on the system's time; the destroy
// frees the object once the take-down has ended.
TEST(LifecycleTest, ACutOffWhereTheSteadyClockCannotBeReadWaitsOnTheSystemsTime) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "Uninit");
    testing::ManualClock steady;
    std::optional<testing::ScopedSystemClock> system(std::in_place);
    testing::ManualClock& system_time = system->clock();
    bool freed = false;
    {
      std::promise<void> taking_down;
      std::promise<void> let_go;
      std::shared_future<void> taken_down = let_go.get_future().share();
      TakeDownClocks clocks;
      clocks.SetSteady(&steady);
      Lifecycle lifecycle(
          [&] {
            taking_down.set_value();
            taken_down.wait();
          },
          [&lifecycle] { lifecycle.Uninit(); }, [] {});
      lifecycle.BudgetTakeDownsOn(clocks);
      ASSERT_TRUE(lifecycle.Init([] { return true; }, [](const std::string& /*reason*/) {}));
      std::optional<testing::CallElsewhere> call(std::in_place, *lifecycle.HostCalls());
      std::thread taking([&] { lifecycle.Uninit(); });
      taking_down.get_future().wait();
      std::atomic<bool> asked{false};
      std::thread asking([&] {
        steady.FailReadsHere();
        EXPECT_NO_THROW(destroy ? lifecycle.Destroy([&] { freed = true; }) : lifecycle.Uninit());
        asked = true;
      });
      while (!system_time.waiting_in(asking.get_id()) && !asked) std::this_thread::yield();
      EXPECT_FALSE(asked) << "the cut-off did not wait for the host call under way";
      call.reset();
      asking.join();
      let_go.set_value();
      taking.join();
    }
    // Put back before the reaper's wait for the idle, which runs on it.
    system.reset();
    Reaper::AwaitIdle();
    EXPECT_EQ(freed, destroy);
  }
}

// The clock of the test, which also keeps the latest deadline a wait on it
// asked for.
class DeadlineKeepingClock final : public testing::ManualClock {
 public:
  std::int64_t LatestDeadline() const { return latest_.load(); }
  int Begun() const { return begun_.load(); }

 private:
  void WaitBegins(std::int64_t deadline) override {
    std::int64_t latest = latest_.load();
    while (deadline > latest && !latest_.compare_exchange_weak(latest, deadline)) {
    }
    ++begun_;
  }

  std::atomic<std::int64_t> latest_{0};
  std::atomic<int> begun_{0};
};

// A host call on a library thread that waits for the host thread taking the
// object down (a web request whose handler waits for that Uninit or destroy
// to return) delays it by the gate's bound once: waiting for the library's
// threads and then for the calls under way at the cut-off are one wait for
// the same call, not two bounds one after the other.
TEST(LifecycleTest, AHostCallWaitingForTheAskingThreadDelaysItByOneBound) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "Uninit");
    DeadlineKeepingClock clock;
    // Put back before the joins: the reaper's wait for the idle runs on it.
    std::optional<testing::ScopedSystemClock> system_clock(std::in_place, clock);
    std::atomic<bool> freed{false};
    {
      Lifecycle lifecycle([] {}, [&lifecycle] { lifecycle.Uninit(); }, [] {});
      ASSERT_TRUE(lifecycle.Init([] { return true; }, [](const std::string& /*reason*/) {}));
      std::promise<void> in_the_call;
      std::promise<void> returned;
      std::shared_future<void> asking_returned = returned.get_future().share();
      std::thread library([&] {
        LibraryThread::MarkCurrent();
        const HostGate::Pass pass = lifecycle.HostCalls()->Enter();
        in_the_call.set_value();
        (void)asking_returned.wait_for(testing::kPatience);
      });
      in_the_call.get_future().wait();
      const std::int64_t asked_at = clock.UTCnow();
      std::thread asking([&] {
        if (destroy) {
          lifecycle.Destroy([&] { freed = true; });
        } else {
          lifecycle.Uninit();
        }
        returned.set_value();
      });
      // Each wait on the clock, once it waits, is moved past by one bound,
      // until the asking thread returns.
      int moved_past = 0;
      const auto give_up = std::chrono::steady_clock::now() + testing::kPatience;
      while (asking_returned.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
             std::chrono::steady_clock::now() < give_up) {
        if (clock.waiting_past_every_move() && clock.Begun() > moved_past) {
          ++moved_past;
          clock.Advance(HostGate::kCloseWait);
        }
        std::this_thread::yield();
      }
      ASSERT_EQ(asking_returned.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      asking.join();
      system_clock.reset();
      library.join();
      EXPECT_LE(clock.LatestDeadline() - asked_at,
                std::chrono::nanoseconds(HostGate::kCloseWait).count())
          << "the asking thread waited past one bound for the same host call";
      Reaper::AwaitIdle();
    }
    EXPECT_EQ(freed.load(), destroy);
  }
}

// A call that holds the object (a host callback asking from inside it)
// keeps an Uninit's or a destroy's take-down pending whatever the library's
// threads do, so either cuts the host off at once: waiting first for a host
// call on one of them, which may be waiting for this very thread, would
// stall it for the whole bound and change nothing. (The cut-off itself then
// lets that call finish within the bound, so that the host hears nothing
// after it.)
TEST(LifecycleTest, AnUninitOrDestroyInsideACallCutsTheHostOffAtOnce) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "Uninit");
    testing::ManualClock clock;
    const testing::ScopedSystemClock system_clock(clock);
    std::atomic<int> take_downs{0};
    std::atomic<bool> cut_off{false};
    Lifecycle lifecycle([&] { ++take_downs; }, [&lifecycle] { lifecycle.Uninit(); },
                        [&] { cut_off = true; });
    const auto start = [] { return true; };
    const auto silent = [](const std::string& /*reason*/) {};
    ASSERT_TRUE(lifecycle.Init(start, silent));
    std::atomic<bool> freed{false};
    testing::CallElsewhere library(*lifecycle.HostCalls(),
                                   testing::CallElsewhere::On::kALibraryThread);
    std::future<void> asked = std::async(std::launch::async, [&] {
      const Lifecycle::Use call(lifecycle);
      if (destroy) {
        lifecycle.Destroy([&] { freed = true; });
      } else {
        lifecycle.Uninit();
      }
    });
    // Nothing else here waits on the clock: each wait is ended by moving it
    // past the bound.
    bool waited_before_the_cut_off = false;
    while (asked.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (clock.waiters() == 0) continue;
      if (!cut_off) waited_before_the_cut_off = true;
      clock.Advance(HostGate::kCloseWait);
    }
    asked.get();
    EXPECT_TRUE(cut_off.load());
    EXPECT_FALSE(waited_before_the_cut_off)
        << "it waited for a library thread while its own call held the object";
    EXPECT_EQ(take_downs.load(), 0) << "taken down under a call";
    library.Leave();
    if (destroy) {
      Reaper::AwaitIdle();
      EXPECT_TRUE(freed.load()) << "the pass given back did not carry the destroy out";
    } else {
      ASSERT_TRUE(lifecycle.Init(start, silent));
      EXPECT_EQ(take_downs.load(), 1) << "the pending take-down was lost";
    }
  }
}

// Once a take-down that joins the library's threads has begun, none of them
// begins a host call of the object (it could wait there for the thread
// taking it down); the host's own threads still may, and the next life lets
// the library's threads in again.
// True when a host call of `lifecycle`'s object made on a library thread
// passes its gate.
bool EnteredOnALibraryThread(Lifecycle& lifecycle) {
  bool entered = false;
  testing::OnALibraryThread([&] { entered = static_cast<bool>(lifecycle.HostCalls()->Enter()); });
  return entered;
}

TEST(LifecycleTest, NoLibraryThreadEntersAHostCallOnceATakeDownHasBegun) {
  bool library_entered = true;
  bool host_entered = false;
  Lifecycle lifecycle(
      [&] {
        library_entered = EnteredOnALibraryThread(lifecycle);
        host_entered = static_cast<bool>(lifecycle.HostCalls()->Enter());
      },
      [&lifecycle] { lifecycle.Uninit(); }, [] {});
  const auto start = [] { return true; };
  const auto silent = [](const std::string& /*reason*/) {};
  ASSERT_TRUE(lifecycle.Init(start, silent));
  EXPECT_TRUE(EnteredOnALibraryThread(lifecycle));
  lifecycle.Uninit();
  EXPECT_FALSE(library_entered) << "a library thread began a host call under the take-down";
  EXPECT_TRUE(host_entered) << "the take-down's own host call was turned away";
  ASSERT_TRUE(lifecycle.Init(start, silent));
  EXPECT_TRUE(EnteredOnALibraryThread(lifecycle)) << "the next life turned the library away";
}

// Nor once a destroy from a host thread has decided to free the object
// itself: were one let in before the destroy came due (here, once the
// outermost public call returns), it would put the destroy off with the
// gate still open, and reach the host after the destroy had returned.
TEST(LifecycleTest, NoLibraryThreadEntersAHostCallOnceADestroyIsAsked) {
  // As an entry object asks for its take-down: once the outermost call has
  // returned.
  Lifecycle lifecycle(
      [] {},
      [&lifecycle] { lifecycle.AtOutermost(&lifecycle, [&lifecycle] { lifecycle.Uninit(); }); },
      [] {});
  ASSERT_TRUE(lifecycle.Init([] { return true; }, [](const std::string& /*reason*/) {}));
  bool freed = false;
  {
    const PublicCall outer;
    lifecycle.Destroy([&] { freed = true; });
    EXPECT_FALSE(EnteredOnALibraryThread(lifecycle))
        << "a library thread began a host call after the destroy returned";
    EXPECT_FALSE(freed);
  }
  EXPECT_TRUE(freed) << "the destroy was put off";
}

// Uninit's one budget begins before its first wait: a host call held on a
// library thread through most of the gate's wait, then the take-down's own
// waits for what the host leaves unanswered (a task set aside, a meeting's
// close), spend it together, measured on the clock the test moves.
struct UnansweredAtUninit {
  const char* name;
  // How long the library thread's host call holds the gate; kThroughout:
  // past anything the row moves the clock by, until Uninit has returned,
  // so that the take-down is left pending.
  std::chrono::milliseconds held_for;
  static constexpr std::chrono::milliseconds kThroughout = std::chrono::hours(1);
  // How many waits of the take-down find nothing answered.
  int unanswered_waits;
};

TEST(LifecycleTest, UninitsWaitsSpendOneBudgetWhateverTheHostLeavesUnanswered) {
  constexpr std::chrono::milliseconds kStep{100};
  for (const UnansweredAtUninit& row : {
           UnansweredAtUninit{"a held call, then a task set aside", std::chrono::milliseconds(400),
                              1},
           UnansweredAtUninit{"a held call, a task set aside, a meeting's close",
                              std::chrono::milliseconds(400), 2},
           UnansweredAtUninit{"a call held to the end, then both", UnansweredAtUninit::kThroughout,
                              2},
       }) {
    SCOPED_TRACE(row.name);
    DeadlineKeepingClock clock;
    const testing::ScopedSystemClock system_clock(clock);
    std::mutex mutex;
    std::condition_variable never_told;
    int took_down = 0;
    std::optional<Lifecycle> lifecycle;
    lifecycle.emplace(
        [&] {
          ++took_down;
          // As an owner's queue and meetings do: each wait spends what is
          // left of the one budget.
          const TakeDownBudget budget = lifecycle->TakeDownBudgetOfThisLife();
          for (int wait = 0; wait < row.unanswered_waits; ++wait) {
            std::unique_lock<std::mutex> lock(mutex);
            (void)budget.WaitOn(never_told, lock, [] { return false; });
          }
        },
        [&] { lifecycle->Uninit(); }, [] {});
    ASSERT_TRUE(lifecycle->Init([] { return true; }, [](const std::string& /*reason*/) {}));
    std::optional<testing::CallElsewhere> library(std::in_place, *lifecycle->HostCalls(),
                                                  testing::CallElsewhere::On::kALibraryThread);
    std::future<void> uninit = std::async(std::launch::async, [&] { lifecycle->Uninit(); });
    // Each wait with time left, once it has read the time, is moved on by a
    // step (one of nothing left, as the cut-off's once the budget is spent,
    // ends by itself: moving it would spend what no wait asked for); the
    // library thread's call returns once it has held the gate its time, and
    // the clock then stands until the next wait begins (the one the call's
    // return ended may not have left yet).
    int begun_at_return = -1;
    const auto give_up = std::chrono::steady_clock::now() + testing::kPatience;
    while (uninit.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < give_up) {
      if (library && clock.moved_by() >= row.held_for) {
        begun_at_return = clock.Begun();
        library.reset();
      }
      if (clock.waiting_past_every_move() && clock.Begun() > begun_at_return &&
          clock.LatestDeadline() > clock.UTCnow()) {
        clock.Advance(kStep);
      }
      std::this_thread::yield();
    }
    ASSERT_EQ(uninit.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    uninit.get();
    library.reset();
    EXPECT_LE(clock.moved_by(), TakeDownBudget::kWhole) << "Uninit's waits ran past its one budget";
    // A call held to the end leaves the take-down pending, for the next
    // call to carry out on a budget of its own.
    EXPECT_EQ(took_down, row.held_for < TakeDownBudget::kWhole ? 1 : 0);
    lifecycle.reset();
  }
}

}  // namespace
}  // namespace jexobase
