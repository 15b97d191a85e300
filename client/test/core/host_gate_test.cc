#include "core/host_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "core/client_exception.h"
#include "core/host_gate_await_hook.h"
#include "core/library_thread.h"
#include "support/call_elsewhere.h"
#include "support/manual_clock.h"
#include "support/patience.h"

namespace jexobase {
namespace {

using testing::CallElsewhere;

TEST(HostGateTest, NoHostCallBeginsOnceClosedUntilANewLifeOpensIt) {
  HostGate gate;
  int calls = 0;
  const auto call = [&] { return ++calls; };
  EXPECT_EQ(CallHost(gate, call), 1);
  {
    const HostGate::Pass before = gate.Enter();
    gate.Close();
    // A pass taken before the cut-off stays valid; a new one is refused.
    EXPECT_TRUE(before);
    EXPECT_FALSE(gate.Enter());
    EXPECT_THROW(CallHost(gate, call), ClientException);
    EXPECT_EQ(calls, 1);
  }
  gate.Close();
  EXPECT_FALSE(gate.Enter());
  gate.Open();
  EXPECT_EQ(CallHost(gate, call), 2);
}

// A host call under way on another thread when the gate closes: the closing
// thread waits for it (it may not have reached the host yet), until it ends
// or until the bound runs out (it may be waiting for the closing thread).
// The closing thread's own calls, and calls of a later life, are not waited
// for.
TEST(HostGateTest, ClosingWaitsForTheCallsOfItsLifeOnOtherThreadsWithinItsBound) {
  struct Case {
    const char* name;
    bool call_ends;
  };
  for (const Case& row : {Case{"the call ends", true}, Case{"the call stays", false}}) {
    SCOPED_TRACE(row.name);
    HostGate gate;
    testing::ManualClock clock;
    CallElsewhere call(gate);
    const std::uint64_t life = gate.Close();
    std::future<bool> waited = std::async(std::launch::async, [&] {
      return gate.AwaitCallsElsewhere(life, clock, HostGate::kCloseWait);
    });
    while (clock.waiters() == 0) std::this_thread::yield();
    if (row.call_ends) {
      call.Leave();
    } else {
      clock.Advance(HostGate::kCloseWait);
    }
    EXPECT_EQ(waited.get(), row.call_ends);
  }
}

TEST(HostGateTest, ClosingNeverWaitsForItsOwnThreadNorForALaterLife) {
  HostGate gate;
  testing::ManualClock clock;
  const HostGate::Pass own = gate.Enter();
  const std::uint64_t first = gate.Close();
  // From inside a host call of its own thread (a destroy from a callback).
  EXPECT_TRUE(gate.AwaitCallsElsewhere(first, clock, HostGate::kCloseWait));
  gate.Open();
  const CallElsewhere later(gate);
  EXPECT_TRUE(gate.AwaitCallsElsewhere(first, clock, HostGate::kCloseWait));
}

// A call of a later life (an Init's refusal after an Uninit closed the
// gate on the last one) passes once, on the thread that made the scope:
// nothing else rides on it, and it passes no gate closed for good.
TEST(HostGateTest, ACallOfTheNextLifePassesOnceAndNeverAGateClosedForGood) {
  struct Case {
    const char* name;
    bool for_good;
  };
  for (const Case& row : {Case{"closed on a life", false}, Case{"closed for good", true}}) {
    SCOPED_TRACE(row.name);
    HostGate gate;
    HostGate other;
    if (row.for_good) {
      gate.End();
    } else {
      gate.Close();
    }
    other.Close();
    {
      const HostGate::ForTheNextLife next_life(gate);
      EXPECT_FALSE(other.Enter()) << "another gate was passed";
      std::async(std::launch::async, [&] {
        EXPECT_FALSE(gate.Enter()) << "passed on another thread";
      }).get();
      {
        const HostGate::Pass first = gate.Enter();
        EXPECT_EQ(static_cast<bool>(first), !row.for_good);
        EXPECT_FALSE(gate.Enter()) << "a second call rode on the first one's admission";
      }
      EXPECT_FALSE(gate.Enter()) << "a later call rode on the first one's admission";
    }
    EXPECT_FALSE(gate.Enter()) << "passed once the scope had ended";
    gate.Open();
    EXPECT_EQ(static_cast<bool>(gate.Enter()), !row.for_good);
  }
}

// Taken while the gate is open, the admission is spent on that call: a
// call made inside it once the gate has closed is turned away.
TEST(HostGateTest, AnAdmissionToTheNextLifeIsSpentOnTheFirstCallEvenThroughAnOpenGate) {
  HostGate gate;
  const HostGate::ForTheNextLife next_life(gate);
  const HostGate::Pass first = gate.Enter();
  EXPECT_TRUE(first);
  gate.Close();
  EXPECT_FALSE(gate.Enter());
}

// An owner freed by a plain delete, without the take-down that waits for
// its passes, clears itself from its gate as it goes: a library thread that
// gave back its pass and is still telling the owner finishes that call
// first, for once the clearing has returned the owner's memory is gone.
TEST(HostGateTest, ClearingTheOwnerWaitsForALibraryThreadStillTellingIt) {
  struct HeldOwner final : HostGate::Owner {
    explicit HeldOwner(HostGate& owned) : gate(owned) {}
    void PassLeftOnALibraryThread(std::uint64_t life) override {
      told.set_value();
      (void)go.wait_for(testing::kPatience);
      gate.Leave(life);
      returned = true;
    }
    HostGate& gate;
    std::promise<void> told;
    std::shared_future<void> go;
    std::atomic<bool> returned{false};
  };
  const auto gate = std::make_shared<HostGate>();
  HeldOwner owner(*gate);
  std::promise<void> go_on;
  std::once_flag went;
  const auto letGo = [&] { std::call_once(went, [&] { go_on.set_value(); }); };
  owner.go = go_on.get_future().share();
  gate->SetOwner(&owner);
  std::future<void> told = owner.told.get_future();
  std::thread library([&] {
    LibraryThread::MarkCurrent();
    const HostGate::Pass pass = gate->Enter();
  });
  if (told.wait_for(testing::kPatience) != std::future_status::ready) {
    letGo();
    library.join();
    FAIL() << "the gate never told its owner of the pass given back";
  }
  // The owner's call goes on once the clearing thread waits for it (or,
  // had it not waited, once it returned).
  SetHostGateAwaitHookForTests(letGo);
  std::future<bool> cleared = std::async(std::launch::async, [&] {
    gate->SetOwner(nullptr);
    return owner.returned.load();
  });
  const bool after_the_call = cleared.get();
  letGo();
  library.join();
  SetHostGateAwaitHookForTests(nullptr);
  EXPECT_TRUE(after_the_call) << "the owner was cleared while a library thread was still telling it";
}

}  // namespace
}  // namespace jexobase
