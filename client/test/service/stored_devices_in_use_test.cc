// The gate every removal of a stored device goes through: a claim that
// starts while a removal runs is taken only once it is done, or given up
// when its caller gives up, and what a removal spares is read as it starts.

#include "service/stored_devices_in_use.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/outside_wait.h"
#include "support/canceling_watcher.h"
#include "support/patience.h"

namespace jexobase::testing {
namespace {

// A claim asked for from inside a running removal waits for it: when the
// claim is taken, the removal has finished. (A gate that let it through
// would see the removal unfinished; this can only miss that fault, never
// report a sound gate.)
TEST(StoredDevicesInUseTest, AClaimWaitsForTheRemovalRunning) {
  StoredDevicesInUse gate([] { return LiveStoredDevices{.records = {"kept"}}; });
  const auto ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  std::atomic<bool> removal_done{false};
  std::future<bool> claim;
  gate.WhileUnclaimed([&](const LiveStoredDevices& live) {
    EXPECT_TRUE(live.UsesRecord("kept"));
    std::promise<void> asking;
    claim = std::async(std::launch::async, [&] {
      asking.set_value();
      const auto held = gate.Claim(*ctx);
      return removal_done.load();
    });
    asking.get_future().wait();
    std::this_thread::yield();
    removal_done = true;
  });
  EXPECT_TRUE(claim.get()) << "a claim was taken while a removal ran";
}

// A removal held in a slow host store holds a claim only as long as its
// caller waits: the claim's wait is told to the thread's watcher, and its
// cancel ends it with a refusal, never a claim, while the removal still
// runs. The removal then completes, and the next claim is taken.
TEST(StoredDevicesInUseTest, AClaimEndsAtItsCallersCancelWhileTheRemovalRuns) {
  StoredDevicesInUse gate([] { return LiveStoredDevices{.databases = {"open.db"}}; });
  const auto ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  CancelingWatcher watcher(*ctx);
  bool removal_done = false;
  // Outlives the removal, so that a claim still waiting is let in when the
  // row gives up.
  std::future<void> claim;
  gate.WhileUnclaimed([&](const LiveStoredDevices& live) {
    claim = std::async(std::launch::async, [&] {
      const OutsideWaitWatch watch(&watcher);
      const auto held = gate.Claim(*ctx);
    });
    // The removal is still running: the claim must end on its own (a gate
    // that waited for the removal fails here rather than hangs).
    ASSERT_EQ(claim.wait_for(kPatience), std::future_status::ready)
        << "the claim outlived its caller's cancel";
    EXPECT_THROW(claim.get(), ContextCanceledException);
    EXPECT_EQ(watcher.begun.load(), 1);
    EXPECT_EQ(watcher.ended.load(), 1);
    EXPECT_TRUE(live.UsesDatabase("open.db"));
    removal_done = true;
  });
  EXPECT_TRUE(removal_done);
  const auto next = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  { const auto held = gate.Claim(*next); }
  // A context already cancelled claims nothing, even with no removal
  // running: its caller has gone.
  EXPECT_THROW(gate.Claim(*ctx), ContextCanceledException);
}

// A removal that throws still lets claims in; once the owner is detached,
// removals read what it left as in use.
TEST(StoredDevicesInUseTest, AThrowingRemovalReleasesAndADetachedGateKeepsWhatItWasGiven) {
  StoredDevicesInUse gate([] { return LiveStoredDevices{.records = {"live"}}; });
  const auto ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  EXPECT_THROW(gate.WhileUnclaimed([](const LiveStoredDevices&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  { const auto held = gate.Claim(*ctx); }
  gate.Detach({.databases = {"own.db"}});
  gate.WhileUnclaimed([](const LiveStoredDevices& live) {
    EXPECT_FALSE(live.UsesRecord("live"));
    EXPECT_TRUE(live.UsesDatabase("own.db"));
  });
}

}  // namespace
}  // namespace jexobase::testing
