// The gate every removal of a stored device goes through: a claim that
// starts while a removal runs is taken only once it is done, and what a
// removal spares is read as it starts.

#include "service/stored_devices_in_use.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace jexobase::testing {
namespace {

// A claim asked for from inside a running removal waits for it: when the
// claim is taken, the removal has finished. (A gate that let it through
// would see the removal unfinished; this can only miss that fault, never
// report a sound gate.)
TEST(StoredDevicesInUseTest, AClaimWaitsForTheRemovalRunning) {
  StoredDevicesInUse gate([] { return LiveStoredDevices{.records = {"kept"}}; });
  std::atomic<bool> removal_done{false};
  std::future<bool> claim;
  gate.WhileUnclaimed([&](const LiveStoredDevices& live) {
    EXPECT_TRUE(live.UsesRecord("kept"));
    std::promise<void> asking;
    claim = std::async(std::launch::async, [&] {
      asking.set_value();
      const auto held = gate.Claim();
      return removal_done.load();
    });
    asking.get_future().wait();
    std::this_thread::yield();
    removal_done = true;
  });
  EXPECT_TRUE(claim.get()) << "a claim was taken while a removal ran";
}

// A removal that throws still lets claims in; once the owner is detached,
// removals read what it left as in use.
TEST(StoredDevicesInUseTest, AThrowingRemovalReleasesAndADetachedGateKeepsWhatItWasGiven) {
  StoredDevicesInUse gate([] { return LiveStoredDevices{.records = {"live"}}; });
  EXPECT_THROW(gate.WhileUnclaimed([](const LiveStoredDevices&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  { const auto held = gate.Claim(); }
  gate.Detach({.databases = {"own.db"}});
  gate.WhileUnclaimed([](const LiveStoredDevices& live) {
    EXPECT_FALSE(live.UsesRecord("live"));
    EXPECT_TRUE(live.UsesDatabase("own.db"));
  });
}

}  // namespace
}  // namespace jexobase::testing
