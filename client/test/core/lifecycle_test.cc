#include "core/lifecycle.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/public_call.h"

namespace jexobase {
namespace {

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

}  // namespace
}  // namespace jexobase
